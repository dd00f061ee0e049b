// Runs the built service binary with help and with an unknown flag; both end
// inside the settings reader before anything listens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

Outcome Start(std::vector<std::string> args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ACCRUAL_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome r;
  // The listing is small enough to fit in the pipe, so reading one after the
  // other cannot stall the child.
  r.err = ReadAll(err[0]);
  r.out = ReadAll(out[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

constexpr char kUsage[] =
    "Usage of /invoked/as/accrual:\n"
    "  -a string\n"
    "    \taddress to run HTTP server (default \":8080\")\n"
    "  -d string\n"
    "    \tURI to database\n";

TEST(AccrualCliTest, HelpPrintsTheListingAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    Outcome r = Start({"/invoked/as/accrual", flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, kUsage) << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
}

TEST(AccrualCliTest, UnknownFlagPrintsMessageAndListingAndExitsTwo) {
  Outcome r = Start({"/invoked/as/accrual", "-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("flag provided but not defined: -x\n") + kUsage);
  EXPECT_EQ(r.out, "");
}

}  // namespace
