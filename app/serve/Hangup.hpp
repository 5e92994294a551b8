// A client that goes away while its request is answered: the listener notices it, and the
// question or command waiting for that request is withdrawn.
#pragma once

#include <functional>

namespace vesk::app {

// Fires once when the client closes its end while its request is being answered: the
// gateway never sends a second line, so anything but more bytes means it has gone.
class Hangup {
 public:
  bool happened() const { return happened_; }
  // Called at once when it has already happened; a later subscription replaces an earlier one.
  void subscribe(std::function<void()> callback);
  void fire();

 private:
  bool happened_ = false;
  std::function<void()> callback_;
};

}  // namespace vesk::app
