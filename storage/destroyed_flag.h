// Whether the storage subsystem has been torn down. Set once its shutdown
// starts (and at process exit); stores read it to stop calling into
// neighbours that may already be gone. Readable from any thread, false at
// start-up.
#pragma once

namespace ZVT::ZvtStorage {

bool isDestroyed();
void setDestroyed(bool destroyed);

}  // namespace ZVT::ZvtStorage
