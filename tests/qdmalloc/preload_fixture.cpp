/*
 * Fills and checks byte patterns, finds which loaded file provides malloc, and respawns the
 * running program with an edited environment, gathering its stdout and stderr through one pipe. If
 * the pipe or the spawn fails, the result keeps status -1 and empty output.
 */
#include "preload_fixture.h"

#include "support/command_output.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace qdmalloc_test {

void stamp(void* p, size_t n, uint32_t seed) {
  auto* b = static_cast<unsigned char*>(p);
  // The sum wraps at a byte: seed 250 gives 250, 1, 8.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holdsStamp(const void* p, size_t n, uint32_t seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

std::string mallocProvider() {
  Dl_info info{};
  void* symbol = dlsym(RTLD_DEFAULT, "malloc");
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

ChildRun runChild(const char* scenario, const char* options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QDMALLOC_OPTIONS=", 17) != 0) env.emplace_back(*e);
  if (options != nullptr) env.push_back(std::string("QDMALLOC_OPTIONS=") + options);
  // These pointers reach into env's strings, so env must be complete first: growth could move
  // them.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char self[] = "/proc/self/exe";
  char flag[] = "--child";
  std::string name = scenario;
  char* argv[] = {self, flag, name.data(), nullptr};

  int pipeFds[2];
  ChildRun run;
  if (pipe(pipeFds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the pipe never reaches end of file.
  close(pipeFds[1]);
  if (rc == 0) {
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    run.out = qdmm::test::readAll(pipeFds[0]);
    waitpid(pid, &run.status, 0);
  }
  close(pipeFds[0]);
  return run;
}

}  // namespace qdmalloc_test
