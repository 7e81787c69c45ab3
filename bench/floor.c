/* The floor for whole-process figures: the least a framed host can do. Reads frames from
 * standard input and answers each with one fixed reply frame, until the input ends. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static int read_full(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(0, dst + got, n - got);
    if (k <= 0) return -1;
    got += (size_t)k;
  }
  return 0;
}

int main(void) {
  static const char reply[] =
      "\x2c\x00\x00\x00{\"cmd\":\"PING\",\"status\":\"pong\",\"data\":\"pong\"}";
  char header[4];
  while (read_full(header, 4) == 0) {
    uint32_t len = (uint32_t)(unsigned char)header[0] | (uint32_t)(unsigned char)header[1] << 8 |
                   (uint32_t)(unsigned char)header[2] << 16 |
                   (uint32_t)(unsigned char)header[3] << 24;
    char* body = malloc(len ? len : 1);
    if (!body || read_full(body, len) != 0) return 0;
    free(body);
    if (write(1, reply, sizeof reply - 1) != (ssize_t)(sizeof reply - 1)) return 0;
  }
  return 0;
}
