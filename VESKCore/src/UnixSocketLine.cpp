#include <vesk/core/UnixSocketLine.hpp>
