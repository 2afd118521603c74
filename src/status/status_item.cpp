#include "status/status_item.h"

#include "app/app.h"

namespace tarsel {

void App::buildStatusItem() {}

void App::pollState() {}

void App::lockWallet() {}

}  // namespace tarsel
