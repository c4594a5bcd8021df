/* AesGcmSender: the sealed reference sender of bench/tcp_transfer.sh, the
 * plain way to send a file as the TCP transfer's records after "/START"
 * (docs/protocol.md, "Transfer cipher"): read 1 MiB into a buffer behind a
 * 5-byte header, seal it in place with AES-256-GCM (OpenSSL EVP; the header
 * as associated data, the nonce a base nonce XOR the record's number), put
 * the tag after it and send header, ciphertext and tag with one call, again.
 *
 *   AesGcmSender FILE PORT
 *
 * Listens on 127.0.0.1:PORT, sends FILE to the first connection as records
 * under a random key and base nonce, closes it and exits (status 2 when it
 * cannot listen there, 1 on any other failure). The stream is exactly as long as the service's for the same file:
 * n bytes plus 21 per record of at most 1 MiB.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AcceptOne.h"

#define RECORD_SIZE (1 << 20)
#define HEADER_SIZE 5
#define TAG_SIZE 16

static int Fail(const char* aWhat) {
  fprintf(stderr, "AesGcmSender: %s\n", aWhat);
  return 1;
}

/* Exactly aCount bytes of the file unless it ends first; -1 on failure. */
static ssize_t ReadFull(int aFile, unsigned char* aBuffer, size_t aCount) {
  size_t done = 0;
  while (done < aCount) {
    const ssize_t got = read(aFile, aBuffer + done, aCount - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (ssize_t)done;
}

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: AesGcmSender FILE PORT");
  unsigned char key[32], base[12];
  if (RAND_bytes(key, sizeof(key)) != 1 || RAND_bytes(base, sizeof(base)) != 1) return Fail("no random bytes");
  const int file = open(argv[1], O_RDONLY);
  if (file < 0) return Fail("cannot open the file");
  const int fd = AcceptOne((unsigned short)atoi(argv[2]));
  if (fd == -2) return Fail("cannot listen") + 1; /* 2: the caller may try another port */
  if (fd < 0) return Fail("accept failed");

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, NULL) != 1) return Fail("no cipher");
  unsigned char* record = malloc(HEADER_SIZE + RECORD_SIZE + TAG_SIZE);
  if (record == NULL) return Fail("out of memory");
  unsigned char* data = record + HEADER_SIZE;
  for (uint64_t counter = 0;; ++counter) {
    const ssize_t got = ReadFull(file, data, RECORD_SIZE);
    if (got < 0) return Fail("read failed");
    if (got == 0) break;
    record[0] = 'D';
    for (int i = 0; i < 4; ++i) record[1 + i] = (unsigned char)((uint32_t)got >> (8 * (3 - i)));
    unsigned char nonce[12];
    memcpy(nonce, base, sizeof(nonce));
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= (unsigned char)(counter >> (8 * i));
    int out = 0;
    if (EVP_EncryptInit_ex(ctx, NULL, NULL, NULL, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, NULL, &out, record, HEADER_SIZE) != 1 ||
        EVP_EncryptUpdate(ctx, data, &out, data, (int)got) != 1 || out != got ||
        EVP_EncryptFinal_ex(ctx, data + got, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, data + got) != 1)
      return Fail("cipher failed");
    const size_t size = HEADER_SIZE + (size_t)got + TAG_SIZE;
    for (size_t at = 0; at < size;) {
      const ssize_t put = send(fd, record + at, size - at, MSG_NOSIGNAL);
      if (put <= 0) return Fail("send failed");
      at += (size_t)put;
    }
  }
  close(fd);
  EVP_CIPHER_CTX_free(ctx);
  free(record);
  return 0;
}
