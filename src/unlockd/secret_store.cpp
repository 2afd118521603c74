#include "unlockd/secret_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string.h>

namespace tarsel::unlock {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Secret::~Secret() { explicit_bzero(bytes_.data(), bytes_.size()); }

std::string SecretStore::fileName(uid_t uid) { return "uid-" + std::to_string(uid); }

int SecretStore::openDir(std::string& why) const {
  if (dir_.empty() || dir_.front() != '/') {
    why = "the state directory is not an absolute path";
    return -1;
  }
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    why = sysError("cannot make the state directory " + dir_);
    return -1;
  }
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = sysError("cannot open the state directory " + dir_);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    why = "the state directory " + dir_ + " does not belong to the service";
    return -1;
  }
  // Nobody else may list or reach into it, whatever it was made with.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    why = sysError("cannot restrict the state directory " + dir_);
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The secret in an existing file: 1 read, 0 no such file, -1 unusable (with `why`).
int readSecret(int dir, const std::string& name, Secret& out, std::string& why) {
  const Fd existing(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (existing.get() < 0) {
    if (errno == ENOENT) return 0;
    why = sysError("cannot read the unlock secret");
    return -1;
  }
  struct stat st {};
  if (::fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(Secret::size()) || !readAll(existing.get(), out.data(), Secret::size())) {
    why = "the unlock secret of this user is damaged";
    return -1;
  }
  return 1;
}

}  // namespace

bool SecretStore::load(uid_t uid, Secret& out, std::string& why) const {
  const Fd dir(openDir(why));
  if (dir.get() < 0) return false;
  const std::string name = fileName(uid);

  if (const int found = readSecret(dir.get(), name, out, why); found != 0) return found > 0;

  // First use: a new secret, written whole under a name of this process and then linked
  // in place, which never replaces a file. A crash leaves either no secret or a complete
  // one; when another instance (the one ending while the bus starts this one) made the
  // secret meanwhile, its secret is the one kept and handed over.
  if (::getrandom(out.data(), Secret::size(), 0) != static_cast<ssize_t>(Secret::size())) {
    why = sysError("no random bytes");
    return false;
  }
  const std::string temp = name + ".new." + std::to_string(::getpid());
  ::unlinkat(dir.get(), temp.c_str(), 0);
  {
    const Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      why = sysError("cannot write the unlock secret");
      return false;
    }
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), out.data(), Secret::size()) ||
        ::fsync(file.get()) != 0) {
      why = sysError("cannot write the unlock secret");
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return false;
    }
  }
  const bool linked = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) == 0;
  const int linkError = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (!linked && linkError == EEXIST) {
    if (readSecret(dir.get(), name, out, why) > 0) return true;
    if (why.empty()) why = "the unlock secret vanished as it was made";
    return false;
  }
  if (!linked) {
    errno = linkError;
    why = sysError("cannot write the unlock secret");
    return false;
  }
  ::fsync(dir.get());
  return true;
}

}  // namespace tarsel::unlock
