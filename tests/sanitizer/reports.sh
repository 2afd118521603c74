#!/usr/bin/env bash
# Sanitizer runs write every report to a file of their own in one folder (log_path in the
# sanitizers' options), so that what the suite's child processes find counts too: the host
# under Xvfb, the engine, the unlock service the bus starts. Their stderr goes to pipes a
# test may never read, and a process ended by the test has no exit status anyone checks.
#   reports.sh clear FOLDER   empty it before a run (writable by the unprivileged test users)
#   reports.sh check FOLDER   print every report and fail when there is one
set -euo pipefail
mode=${1:?clear or check}
folder=${2:?the reports folder}
case "$mode" in
  clear)
    rm -rf "$folder"
    mkdir -p -m 1777 "$folder"
    ;;
  check)
    shopt -s nullglob
    reports=("$folder"/report.*)
    if ((${#reports[@]} == 0)); then
      echo "sanitizers: no reports"
      exit 0
    fi
    for report in "${reports[@]}"; do
      echo "==== $report"
      cat "$report"
    done
    echo "sanitizers: ${#reports[@]} report(s) in $folder" >&2
    exit 1
    ;;
  *)
    echo "reports.sh: clear or check, not $mode" >&2
    exit 2
    ;;
esac
