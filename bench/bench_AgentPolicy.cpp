// Commands per second through classify and decide over commands an agent typically sends,
// each beside the same step over the tables alone (the shell reading left out), and beside
// normalize alone (the floor: every step starts with it) and a plain memcpy of the same text.
// With the shell reading, a step may cost at most three times the tables' (ByTables x3).
//
// Then hostile lines of 1 MiB, each shaped to make one part of the reading work hardest;
// each must be decided well under a second.
#include <vesk/core/AgentPolicy.hpp>
#include <vesk/core/CommandSafety.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The set is shared by all the per-command benchmarks; changing a command shifts their figures
// together, so compare only runs made with the same list.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> commands = {
      "ls -la",
      "git status",
      "git diff HEAD~1 -- src/main.cpp",
      "git log --oneline -n 20",
      "cat package.json | grep version",
      "cd /srv/app && git pull --ff-only && npm ci && npm run build",
      "find . -name '*.py' -not -path './venv/*' | xargs wc -l | sort -n | tail -5",
      "grep -rn 'TODO' src/ --include=*.ts",
      "docker ps --format '{{.Names}}\t{{.Status}}'",
      "docker compose logs --tail=200 web",
      "kubectl get pods -n production -o wide",
      "kubectl logs deploy/api -n production --since=10m",
      "systemctl status nginx --no-pager",
      "sudo systemctl restart nginx",
      "journalctl -u api.service --since '1 hour ago' --no-pager | tail -100",
      "df -h && free -m && uptime",
      "ps aux --sort=-%mem | head -15",
      "tail -n 500 /var/log/nginx/error.log",
      "psql -U app -c 'select count(*) from orders where created_at > now() - interval 1 day'",
      "python3 -m pytest tests/ -x -q 2>&1 | tail -30",
      "make test",
      "npm run lint -- --fix",
      "rm -rf node_modules && npm install",
      "echo $PATH > /tmp/path.txt",
      "curl -fsS http://localhost:8080/healthz",
      "terraform plan -out plan.tfplan",
      "LANG=C sort access.log | uniq -c | sort -rn | head",
      "sed -i 's/DEBUG = True/DEBUG = False/' settings.py",
      "git push origin feature/agent-policy",
      "chmod -R 755 public/",
      "tar czf backup-$(date +%F).tar.gz data/",
      "for f in *.log; do gzip \"$f\"; done",
  };
  return commands;
}

// Read as globs, these give the corpus matches of each kind: the git push is denied, curl and the
// production kubectl commands ask, make test and npm run lint are allowed. "*drop table*" matches
// none, so it stands for a pattern tried in vain. The benchmark names say six, so keep the count
// in step.
const std::vector<vesk::AgentRule>& rules() {
  static const std::vector<vesk::AgentRule> list = {
      {vesk::AgentRuleKind::deny, "git push*"},
      {vesk::AgentRuleKind::deny, "*drop table*"},
      {vesk::AgentRuleKind::ask, "curl *"},
      {vesk::AgentRuleKind::ask, "*kubectl * -n production*"},
      {vesk::AgentRuleKind::allow, "make test*"},
      {vesk::AgentRuleKind::allow, "npm run *"},
  };
  return list;
}

// One iteration is a pass over the whole corpus, so the time shown is for 32 commands while items
// per second counts single ones: 1000 iterations report 32,000 items. The step must use its result
// through DoNotOptimize, or the compiler may drop the work.
template <typename Step>
void overCorpus(benchmark::State& state, Step step) {
  std::int64_t bytes = 0;
  // Summed before the timed loop, so the count costs the measurement nothing.
  for (const auto& c : corpus()) bytes += static_cast<std::int64_t>(c.size());
  for (auto _ : state) {
    for (const auto& command : corpus()) step(command);
  }
  const auto rounds = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(rounds * static_cast<std::int64_t>(corpus().size()));
  state.SetBytesProcessed(rounds * bytes);
}

void BM_Memcpy(benchmark::State& state) {
  char buffer[256];
  overCorpus(state, [&](const std::string& c) {
    // The cap keeps a long command from overrunning the buffer. Every command here is shorter than
    // 256 bytes and is copied whole; a longer one would be cut while its full size still counted
    // in the throughput.
    std::memcpy(buffer, c.data(), std::min(c.size(), sizeof buffer));
    benchmark::DoNotOptimize(buffer);
  });
}

void BM_Normalize(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::CommandSafety::normalize(c));
  });
}

// The baseline for BM_IsBlocked: the same corpus and loop, so the difference between the two is
// the cost of reading the shell text.
void BM_IsBlockedByTable(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::CommandSafety::isBlockedByTable(c));
  });
}

void BM_IsBlocked(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::CommandSafety::isBlocked(c));
  });
}

// Divide the time of BM_Classify by this one to check the limit of three.
void BM_ClassifyByTables(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::CommandClassifier::classifyByTables(c));
  });
}

void BM_Classify(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::CommandClassifier::classify(c));
  });
}

// The empty rule list leaves the cost of the decision itself. The four decide benchmarks all use
// the staging tier, so they differ only in rules and shell reading.
void BM_DecideByTablesWithoutRules(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::AgentPolicy::decideByTables(c, vesk::HostTier::staging, {}));
  });
}

void BM_DecideByTablesWithSixRules(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(
        vesk::AgentPolicy::decideByTables(c, vesk::HostTier::staging, rules()));
  });
}

void BM_DecideWithoutRules(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::AgentPolicy::decide(c, vesk::HostTier::staging, {}));
  });
}

void BM_DecideWithSixRules(benchmark::State& state) {
  overCorpus(state, [](const std::string& c) {
    benchmark::DoNotOptimize(vesk::AgentPolicy::decide(c, vesk::HostTier::staging, rules()));
  });
}

// 1 MiB of `unit` repeated after `head`.
std::string hostile(std::string_view head, std::string_view unit) {
  // Only whole units are added, so the line ends at or just under 1 MiB: "$((" fits 349,525 times,
  // giving 1,048,575 bytes. An empty unit would loop forever.
  std::string line(head);
  while (line.size() + unit.size() <= (std::size_t{1} << 20)) line += unit;
  return line;
}

// All lines are built together on first use and kept, about 14 MiB in total. Their position is the
// benchmark's argument, so append new ones at the end to keep the numbers of the others.
const std::vector<std::pair<std::string, std::string>>& hostileLines() {
  // Several shapes are never closed, so nesting grows with the length: "$(" alone opens 524,288
  // levels. Others make each short command depend on an earlier definition, such as the alias
  // whose value names itself twice.
  static const std::vector<std::pair<std::string, std::string>> lines = {
      {"many commands", hostile("", "a;")},
      {"nested substitutions", hostile("", "$(")},
      {"one long word", hostile("", "a")},
      {"unclosed quote", hostile("'", "a")},
      {"here-document", hostile("cat <<a\n", "$(x)")},
      {"variables read through", hostile("", "x=/; $x;")},
      {"alias read through", hostile("alias a='a a'; ", "a ")},
      {"function calls", hostile("f(){ echo $1; }; ", "f a;")},
      {"opaque programs", hostile("", "$x -rf /tmp;")},
      {"nested loops", hostile("", "while true; do ")},
      {"pipelines into xargs", hostile("find / ", "| xargs rm ")},
      {"functions defined", hostile("", "f(){ f; }; ")},
      {"unclosed arithmetic", hostile("", "$((")},
      {"key names in one word", hostile("cat ", ".ssh/")},
  };
  return lines;
}

void BM_DecideHostileLine(benchmark::State& state) {
  // Fetched before the timed loop, so building the lines isn't measured. The index isn't checked
  // here; the registered range must stay within the list.
  const auto& [name, line] = hostileLines()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) {
    // The rules are passed too, so patterns with a leading * also have to search the long line.
    benchmark::DoNotOptimize(vesk::AgentPolicy::decide(line, vesk::HostTier::prod, rules()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}

}  // namespace

// Benchmarks run in the order registered, which prints each step right after its tables-only
// counterpart.
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Normalize);
BENCHMARK(BM_IsBlockedByTable);
BENCHMARK(BM_IsBlocked);
BENCHMARK(BM_ClassifyByTables);
BENCHMARK(BM_Classify);
BENCHMARK(BM_DecideByTablesWithoutRules);
BENCHMARK(BM_DecideWithoutRules);
BENCHMARK(BM_DecideByTablesWithSixRules);
BENCHMARK(BM_DecideWithSixRules);
// The range includes both ends: 0 to 13 covers the 14 hostile lines, and a line added there needs
// a higher bound here to be run. One iteration is one decision, so the milliseconds shown compare
// directly with the one-second limit.
BENCHMARK(BM_DecideHostileLine)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
