// Runs a program of this build (bin/<name>) as a test drives a command-line
// tool: fixed arguments (no shell), the given bytes on standard input, and
// standard output and error kept apart. The child inherits this process's
// environment. A run that has not ended after five minutes (a hang: a busy
// machine's run ends long before) gives code -1.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace testsupport {

struct ToolResult {
  int code = -1;  // exit status; -1 when it did not start or end
  std::string out;
  std::string err;
};

inline ToolResult RunBuiltTool(const std::string& name, const std::vector<std::string>& args,
                               const std::string& input = "") {
  ToolResult r;
  TempDir dir;
  dir.Put("in", input);
  const int in = ::open(dir.Lx("in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(dir.Lx("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(dir.Lx("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  platform::ProcessOptions options;
  options.argv = {BuildDir() + "/bin/" + name};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdIn = in;
  options.stdOut = out;
  options.stdErr = err;
  platform::ChildProcess child;
  if (in >= 0 && out >= 0 && err >= 0 && child.Start(options) && !child.Wait(300000, r.code)) r.code = -1;
  for (int fd : {in, out, err})
    if (fd >= 0) ::close(fd);
  r.out = ReadWholeFile(dir.Lx("out"));
  r.err = ReadWholeFile(dir.Lx("err"));
  return r;
}

}  // namespace testsupport
