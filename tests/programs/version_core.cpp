// Stands in for a proxy core that is only asked for its version, as wexo-register asks it:
//   version_core -version | version
// prints $VERSION_CORE_TEXT (by default "Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54", the
// real core's first line) and exits with $VERSION_CORE_STATUS (by default 0); any other argument
// prints a usage line and exits with 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 ||
      (std::strcmp(argv[1], "-version") != 0 && std::strcmp(argv[1], "version") != 0)) {
    std::fprintf(stderr, "usage: version_core -version\n");
    return 2;
  }
  const char* text = std::getenv("VERSION_CORE_TEXT");
  const char* status = std::getenv("VERSION_CORE_STATUS");
  std::printf("%s\n", text != nullptr ? text : "Xray 1.8.4 (Xray, Penetrates Everything.) 8ac1d54");
  return status != nullptr ? std::atoi(status) : 0;
}
