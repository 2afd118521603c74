/*
 * Wires the fingerprint subsystem together for the host's controller. The constructor builds the
 * Biometric queue object, then the flows over it with a GTK prompt presenter, then the page bridge
 * over both. The other methods forward to one of them. Teardown reverses that order, either
 * waiting in the destructor or handing the flows and Biometric to the queue's own thread through
 * end().
 */
#include "biometric/fingerprint_unlock.h"

#include <utility>

#include "biometric/base/fingerprint_texts.h"
#include "biometric/bridge/page_bridge_host.h"
#include "biometric/fingerprint/prompt.h"
#include "biometric/flows/biometric.h"
#include "biometric/flows/flows.h"
#include "common/product.h"

namespace tarsel {

void FingerprintUnlock::loadExtensionsFrom(const std::filesystem::path& folder) {
  PageBridgeHost::loadExtensionsFrom(folder);
}

FingerprintUnlock::FingerprintUnlock(WebKitWebView* view, std::function<GtkWidget*()> mainWindow)
    : bio_(std::make_unique<Biometric>(std::string(kProductName), std::string(fingerprint_text::kFallbackTitle),
                                       std::string(fingerprint_text::kEnrolReason))) {
  // Before any configure: the flows send the availability report after each one.
  BiometricFlows::Options options;
  // mainWindow is moved into the lambda and called each time the lambda runs, not once here.
  options.presenter = gtkPromptPresenter([mainWindow = std::move(mainWindow)] { return visibleWindow(mainWindow()); });
  flows_ = std::make_unique<BiometricFlows>(*bio_, std::move(options));
  bridge_ = std::make_unique<PageBridgeHost>(view, *bio_, *flows_);
}

// In this order: the bridge calls into the flows, the flows into the queue.
FingerprintUnlock::~FingerprintUnlock() {
  // bio_ goes last, in the implicit member destruction that follows, so the queue outlives both of
  // its users.
  bridge_.reset();
  flows_.reset();
}

std::jthread FingerprintUnlock::end(std::unique_ptr<FingerprintUnlock> unlock) {
  if (!unlock) return {};
  // The bridge is dropped here on the main thread so the page gets no more answers; only the flows
  // and Biometric move on to the queue's thread.
  unlock->bridge_.reset();
  return BiometricFlows::endOnQueue(std::move(unlock->flows_), std::move(unlock->bio_));
}

void FingerprintUnlock::followEngine(std::string port) { bridge_->setEnginePort(std::move(port)); }

void FingerprintUnlock::configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath) {
  bio_->configure(engineURL, hostToken, filePath);
}

void FingerprintUnlock::noteWalletUnlocked() { flows_->noteWalletUnlocked(); }

void FingerprintUnlock::quit() { flows_->quit(); }

}  // namespace tarsel
