// Lines starting with "+" are existing names, the others relative paths. deconflictTopLevel
// keeps length, order and each path's rest; one input top-level name maps to one output
// name; output names are never existing ones and never canonically equal to each other.
#include <vesk/core/SFTPPath.hpp>

#include <map>
#include <string>
#include <vector>

namespace SFTPPath = vesk::SFTPPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(1), paths, names;
  for (std::size_t i = 0; i < size && lines.size() < 64; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else
      lines.back() += static_cast<char>(data[i]);
  }
  for (auto& line : lines)
    (line.starts_with('+') ? names.emplace_back(line.substr(1)) : paths.emplace_back(line));
  const SFTPPath::NameSet existing(names);
  const auto out = SFTPPath::deconflictTopLevel(paths, existing);
  if (out.size() != paths.size()) __builtin_trap();
  std::map<std::string, std::string> chosen;
  SFTPPath::NameSet seen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto top = paths[i].substr(0, paths[i].find('/')), rest = paths[i].substr(top.size());
    if (!out[i].ends_with(rest) || out[i].size() < rest.size()) __builtin_trap();
    const auto outTop = out[i].substr(0, out[i].size() - rest.size());
    const auto [it, fresh] = chosen.emplace(top, outTop);
    if (!fresh && it->second != outTop) __builtin_trap();
    if (fresh && (seen.contains(outTop) || existing.contains(outTop))) __builtin_trap();
    seen.insert(outTop);
  }
  return 0;
}
