// The client's hang-up, told to whoever waits on its request.

#include "serve/Hangup.hpp"

namespace vesk::app {

void Hangup::subscribe(std::function<void()> callback) {
  if (happened_) {
    if (callback) callback();
    return;
  }
  callback_ = std::move(callback);
}

void Hangup::fire() {
  if (happened_) return;
  happened_ = true;
  if (auto callback = std::move(callback_)) callback();
}

}  // namespace vesk::app
