// Stands in for wexo-host where a test looks at how a browser (or the doctor) starts it: it
// answers each PING frame on standard input with {"id":...,"cmd":"PING","status":"pong"}, any
// other frame with {"status":"error","error":"ping_host answers PING only"}, and exits with 0 at
// the end of its input. With PING_HOST_REPORT=FILE it first writes to FILE, one a line: its
// arguments after argv[0] ("arg <text>"), its working folder ("cwd <path>") and, on Windows, its
// command line as the system has it ("cmdline <text>").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

void Report(int argc, char** argv) {
  const char* path = std::getenv("PING_HOST_REPORT");
  if (path == nullptr) return;
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
  std::fprintf(f, "cwd %s\n", std::filesystem::current_path().string().c_str());
#if defined(_WIN32)
  const std::wstring line = ::GetCommandLineW();
  std::string narrow;
  for (wchar_t c : line) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  std::fprintf(f, "cmdline %s\n", narrow.c_str());
#endif
  std::fclose(f);
}

bool ReadAll(void* buf, size_t len) { return std::fread(buf, 1, len, stdin) == len; }

void Write(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 24)};
  std::fwrite(len, 1, 4, stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  Report(argc, argv);
  for (;;) {
    unsigned char len[4];
    if (!ReadAll(len, 4)) return 0;
    const uint32_t n =
        len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
    if (n > (1u << 20)) return 1;
    std::string body(n, '\0');
    if (!ReadAll(body.data(), n)) return 0;
    if (body.find("\"cmd\":\"PING\"") != std::string::npos) {
      const size_t id = body.find("\"id\":");
      const size_t end = id == std::string::npos ? id : body.find_first_of(",}", id);
      const std::string id_member = id == std::string::npos ? "" : body.substr(id, end - id) + ",";
      Write("{" + id_member + "\"cmd\":\"PING\",\"status\":\"pong\"}");
    } else {
      Write(R"({"status":"error","error":"ping_host answers PING only"})");
    }
  }
}
