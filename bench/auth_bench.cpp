// What signing a request in costs the CGI front: the check itself in-process (session cookie,
// HTTP Basic credentials) and whole runs of entry.cgi with each, next to a refused request and
// a trivial program start.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_signin.h"
#include "bench_util.h"
#include "http_auth.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Median milliseconds of the in-process check with the current CGI variables.
double CheckMs(int runs, bool* signedIn) {
  std::vector<double> times;
  *signedIn = true;
  for (int i = 0; i < runs; ++i) {
    front::Identity who;
    int retryAfter = 0;
    const double start = bench::NowSeconds();
    int code = front::Authenticate(&who, &retryAfter);
    times.push_back((bench::NowSeconds() - start) * 1e3);
    *signedIn = *signedIn && code == 0 && who.user == "admin";
  }
  return Median(times);
}

double RunMs(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = bench::NowSeconds();
    bench::Run(argv);
    times.push_back((bench::NowSeconds() - start) * 1e3);
  }
  return Median(times);
}

}  // namespace

int main() {
  const std::string build = LUMIDEX_BUILD_DIR;
  const std::string front = build + "/platform/entry.cgi";
  char pattern[] = "/tmp/lumidex-bench-auth-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string package = root + "/var/packages/Lumidex/target";
  for (const char* sub : {"/var/db", "/var/log", "/webapi", "/tools", "/etc"}) {
    std::filesystem::create_directories(package + sub);
  }
  std::filesystem::create_symlink(build + "/webapi/ORVA.ContactAndCalendar.so",
                                  package + "/webapi/ORVA.ContactAndCalendar.so");
  std::filesystem::create_symlink(build + "/package/orva_db_helper",
                                  package + "/tools/orva_db_helper.py");
  setenv("LUMIDEX_ROOT", root.c_str(), 1);
  if (!bench::SignInForBench(build, root, "admin")) return 1;
  const std::string cookie = std::getenv("HTTP_COOKIE");

  bool ok = false;
  const double cookieMs = CheckMs(200, &ok);
  if (!ok) {
    std::fprintf(stderr, "the session cookie did not sign in\n");
    return 1;
  }
  unsetenv("HTTP_COOKIE");
  // "admin:bench password"
  setenv("HTTP_AUTHORIZATION", "Basic YWRtaW46YmVuY2ggcGFzc3dvcmQ=", 1);
  const double basicMs = CheckMs(20, &ok);
  if (!ok) {
    std::fprintf(stderr, "the Basic credentials did not sign in\n");
    return 1;
  }

  // Whole requests: list_cards of a user without cards (one database connection).
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("QUERY_STRING",
         "api=ORVA.ContactAndCalendar.Contacts&version=1&method=list_cards&user=nobody", 1);
  const double trivialMs = RunMs({build + "/bench/trivial_program"}, 40);
  const double basicRunMs = RunMs({front}, 20);
  unsetenv("HTTP_AUTHORIZATION");
  setenv("HTTP_COOKIE", cookie.c_str(), 1);
  const double cookieRunMs = RunMs({front}, 40);
  unsetenv("HTTP_COOKIE");
  const double refusedRunMs = RunMs({front}, 40);

  std::printf("sign-in check per request, in-process (median):\n");
  std::printf("  session cookie (SHA-256, SQLite lookup, accounts file) %8.3f ms\n", cookieMs);
  std::printf("  HTTP Basic (yescrypt at libcrypt's default cost)      %8.3f ms\n", basicMs);
  std::printf("entry.cgi list_cards of an empty address book (median):\n");
  std::printf(
      "  with the session cookie %7.2f ms | with Basic %7.2f ms | refused (108) %6.2f ms"
      " | trivial program %5.2f ms\n",
      cookieRunMs, basicRunMs, refusedRunMs, trivialMs);
  std::filesystem::remove_all(root);
  return 0;
}
