// A timeline read from disk: never throws, and whatever decodes encodes back to the same.
#include <vesk/core/AgentTimeline.hpp>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  std::vector<vesk::AgentTask> tasks;
  if (json.is_array()) {
    auto list = vesk::decodeAgentTasks(json);
    if (!list) return 0;
    tasks = std::move(*list);
  } else {
    auto one = vesk::decodeAgentTask(json);
    if (!one) return 0;
    tasks.push_back(std::move(*one));
  }
  if (vesk::decodeAgentTasks(vesk::toJSON(tasks)) != tasks) __builtin_trap();
  return 0;
}
