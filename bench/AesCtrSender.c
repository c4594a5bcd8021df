/* AesCtrSender: the enciphered reference sender of bench/tcp_transfer.sh,
 * the plain way to send a file under AES-256-CTR: read 256 KiB, encipher them
 * in place (OpenSSL EVP, one keystream over the whole file), send them, again.
 *
 *   AesCtrSender FILE PORT KEYHEX IVHEX
 *
 * Listens on 127.0.0.1:PORT, sends FILE to the first connection, closes it
 * and exits (status 1 on any failure). KEYHEX: 64 hexadecimal digits, IVHEX:
 * 32, the initial counter block.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_SIZE (256 * 1024)

static int Fail(const char* aWhat) {
  fprintf(stderr, "AesCtrSender: %s\n", aWhat);
  return 1;
}

static int FromHex(const char* aText, unsigned char* aOut, size_t aCount) {
  if (strlen(aText) != 2 * aCount) return 0;
  for (size_t i = 0; i < aCount; ++i) {
    unsigned int byte;
    if (sscanf(aText + 2 * i, "%2x", &byte) != 1) return 0;
    aOut[i] = (unsigned char)byte;
  }
  return 1;
}

int main(int argc, char** argv) {
  unsigned char key[32], iv[16];
  if (argc != 5 || !FromHex(argv[3], key, sizeof(key)) || !FromHex(argv[4], iv, sizeof(iv)))
    return Fail("usage: AesCtrSender FILE PORT KEYHEX IVHEX");
  const int file = open(argv[1], O_RDONLY);
  if (file < 0) return Fail("cannot open the file");
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(argv[2]));
  if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 1) != 0)
    return Fail("cannot listen");
  const int fd = accept(listener, NULL, NULL);
  if (fd < 0) return Fail("accept failed");
  close(listener);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL || EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), NULL, key, iv) != 1) return Fail("no cipher");
  unsigned char* buffer = malloc(BUFFER_SIZE);
  if (buffer == NULL) return Fail("out of memory");
  for (;;) {
    const ssize_t got = read(file, buffer, BUFFER_SIZE);
    if (got < 0) return Fail("read failed");
    if (got == 0) break;
    int out = 0;
    if (EVP_EncryptUpdate(ctx, buffer, &out, buffer, (int)got) != 1 || out != got) return Fail("cipher failed");
    for (ssize_t at = 0; at < got;) {
      const ssize_t put = send(fd, buffer + at, (size_t)(got - at), MSG_NOSIGNAL);
      if (put <= 0) return Fail("send failed");
      at += put;
    }
  }
  close(fd);
  EVP_CIPHER_CTX_free(ctx);
  free(buffer);
  return 0;
}
