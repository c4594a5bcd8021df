// The TCP transfer's records against vectors computed outside this code
// (python3 with the "cryptography" package: PBKDF2, HKDF and AES-GCM; the
// script is in docs/protocol.md, "Transfer cipher"), and the attacks they
// must stop: altered, reordered, replayed, cut, and foreign records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcSeal.h"

namespace hyfs {
namespace {

// Renders the bytes as text with RtcHexText so results compare directly with the vectors' hex
// strings.
std::string Hex(const uint8_t* aBytes, size_t aSize) { return RtcHexText(aBytes, aSize); }

// Copies the characters without a terminator, so callers pass the length themselves, for example
// 11 for "/DOWNLOADEX".
std::vector<uint8_t> Bytes(const std::string& aText) { return {aText.begin(), aText.end()}; }

// The vectors' connection: key text "hyfs test key", client random 00..1f,
// service random 80..9f.
struct TVectorConnection {
  // The master transfer key is the seal key's bytes for the same key text, so the records and the
  // stamp come from one key text.
  TTransferMasterKey Master = TRtcSealKey("hyfs test key").Bytes();
  TTransferRandom Client{};
  TTransferRandom Service{};
  TVectorConnection() {
    for (size_t i = 0; i < 32; ++i) {
      Client[i] = static_cast<uint8_t>(i);
      Service[i] = static_cast<uint8_t>(0x80 + i);
    }
  }
};

// A client and a service side keyed alike, as after "/START".
struct TPair {
  // Each side knows its own sender role. Both get SetKeys with the same master and randoms in the
  // same order, so the client's Out matches the service's In, and the service's Out matches the
  // client's In.
  TTransferRecords Client{ETransferSender::Client};
  TTransferRecords Service{ETransferSender::Service};
  // The default randoms are drawn fresh for each TPair. Two pairs under one master therefore key
  // differently, which the "other connection" attack depends on.
  explicit TPair(const TTransferMasterKey& aMaster, const TTransferRandom& aClient = NewTransferRandom(),
                 const TTransferRandom& aService = NewTransferRandom()) {
    Client.SetKeys(aMaster, aClient, aService);
    Service.SetKeys(aMaster, aClient, aService);
  }
};

// Takes the record by value because OpenInPlace deciphers inside the buffer. The caller's sealed
// copy stays intact and can be opened again, as the replay case does.
std::string Open(TTransferRecordCipher& aIn, ETransferItem aKind, std::vector<uint8_t> aRecord) {
  const auto plain = aIn.OpenInPlace(aKind, aRecord.data(), aRecord.size());
  return std::string(plain.begin(), plain.end());
}

// Each direction gets its own 32-byte key and 12-byte nonce from the same master and randoms. The
// sender role alone separates them.
TEST(TransferRecords, DirectionKeysMatchTheVectors) {
  const TVectorConnection c;
  const TTransferDirectionKey client = DeriveTransferDirectionKey(c.Master, c.Client, c.Service,
                                                                  ETransferSender::Client);
  const TTransferDirectionKey service = DeriveTransferDirectionKey(c.Master, c.Client, c.Service,
                                                                   ETransferSender::Service);
  EXPECT_EQ(Hex(client.Key.data(), 32), "89d41f3c098f05729f26d110b3da968750923031ad0995c7a69a356cf64ce410");
  EXPECT_EQ(Hex(client.Nonce.data(), 12), "dca64da95b3cb693f24e6f0b");
  EXPECT_EQ(Hex(service.Key.data(), 32), "6688e15a4c85a7fd6b90878ebcb546b35d532c523134a8626e096e1649bbbb9f");
  EXPECT_EQ(Hex(service.Nonce.data(), 12), "86ba68bba44a3a262c6c4835");
}

TEST(TransferRecords, RecordsMatchTheVectorsAndOpen) {
  const TVectorConnection c;
  TPair pair(c.Master, c.Client, c.Service);
  // The client's first record: the line "/DOWNLOADEX".
  const std::vector<uint8_t> line = pair.Client.Out().Seal(ETransferItem::Line, Bytes("/DOWNLOADEX").data(), 11);
  // A record is a 5-byte header, the ciphertext and a 16-byte tag, as the slicing in
  // EveryKindAndSizeGoesBothWays shows. The 11-byte line therefore gives 5 + 11 + 16 = 32 bytes,
  // or 64 hex digits.
  EXPECT_EQ(Hex(line.data(), line.size()), "4c0000000bec92adf7286544300dde4cd723590f1dca2e9ea0f60ed90286ce98");
  EXPECT_EQ(Open(pair.Service.In(), ETransferItem::Line, line), "/DOWNLOADEX");
  // The service's records 1 and 2: the number 5 and the data "hello".
  const std::vector<uint8_t> first = pair.Service.Out().Seal(ETransferItem::Line, Bytes("x").data(), 1);
  const uint8_t five[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  const std::vector<uint8_t> number = pair.Service.Out().Seal(ETransferItem::Number, five, 8);
  const std::vector<uint8_t> data = pair.Service.Out().Seal(ETransferItem::Data, Bytes("hello").data(), 5);
  EXPECT_EQ(Hex(number.data(), number.size()), "4e000000083ebe40308d41c0ee15eb807ebaa7938e178cffe3ccb57403");
  EXPECT_EQ(Hex(data.data(), data.size()), "4400000005acae3975030e6e55a827fafbec5ef4a849d49aa341");
  // The client must open the records in the order they were sealed. Opening number first would
  // fail like the "reordered" attack.
  EXPECT_EQ(Open(pair.Client.In(), ETransferItem::Line, first), "x");
  EXPECT_EQ(Open(pair.Client.In(), ETransferItem::Number, number), std::string(reinterpret_cast<const char*>(five), 8));
  EXPECT_EQ(Open(pair.Client.In(), ETransferItem::Data, data), "hello");
  // The counter advances once per opened record: three opens give 3.
  EXPECT_EQ(pair.Client.In().Counter(), 3u);
}

// The proof and its answer of docs/protocol.md's vector ("TCP file transfer").
TEST(TransferRecords, ProofAndSecretMatchTheVectors) {
  const TRtcSealKey key("hyfs test key");
  TRtcSealedFields fields;
  for (auto& field : TcpTransferStampFields("XGEudHh0")) fields.push_back(field);
  TRtcStamp stamp;
  stamp.Time = 1765432100000;
  stamp.Sequence = 9;
  stamp.SessionID = "0123456789abcdef0123456789abcdef";
  // The fixed stamp fields and nonce make the sealed stamp deterministic. RtcSealStampWithNonce
  // takes the nonce as given, where RtcSealStamp returns a new one.
  const TRtcNonce nonce = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b};
  EXPECT_EQ(RtcSealStampWithNonce(key, RtcRequestAad("/DOWNLOADEX", fields), stamp, nonce),
            "cHFyc3R1dnd4eXp7/GAjb2UWcpYqId2a5A+YUgq8sn94NTSfMUlSbHLnNcQHTVEOSaHBp7zrTi0QyWw9hR6n8L2UPWE0iW295Qwxdg==");
  const TRtcNonce secretNonce = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b};
  // The secret's associated data holds the command and the proof's nonce, so this sealed secret
  // opens only against that proof.
  const RtcByteArray secret = RtcSealWithNonce(key, TcpTransferSecretAad("/DOWNLOADEX", nonce), secretNonce,
                                               reinterpret_cast<const uint8_t*>("s3cret"), 6);
  EXPECT_EQ(Base64Encode(std::string(secret.begin(), secret.end())),
            "gIGCg4SFhoeIiYqLS2vrPg9XJ9OJzypopWi7Fsg2IP1ECQ==");
}

TEST(TransferRecords, EveryKindAndSizeGoesBothWays) {
  static const struct {
    ETransferItem kind;
    size_t size;
  } kCases[] = {{ETransferItem::Line, 0}, {ETransferItem::Line, 16384}, {ETransferItem::Number, 8},
                {ETransferItem::Data, 1}, {ETransferItem::Data, 70000}, {ETransferItem::Data, kMaxTransferData}};
  // One pair serves every case, so from the second case on the counters are past zero.
  TPair pair(TRtcSealKey("k").Bytes());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size));
    std::string plain(c.size, '\0');
    // The i*31+7 pattern makes the bytes vary and keeps the first byte nonzero, so an unciphered
    // copy would be detected.
    for (size_t i = 0; i < c.size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    const std::vector<uint8_t> up = pair.Client.Out().Seal(c.kind, bytes, plain.size());
    // The overhead is the same for every kind and size, including an empty line.
    ASSERT_EQ(up.size(), plain.size() + kTransferRecordOverhead);
    if (c.size > 0) {
      // The ciphertext sits between the 5-byte header and the 16-byte tag. It is skipped when
      // empty because both sides would be "".
      EXPECT_NE(std::string(up.begin() + 5, up.end() - 16), plain);
    }
    EXPECT_EQ(Open(pair.Service.In(), c.kind, up), plain);
    EXPECT_EQ(Open(pair.Client.In(), c.kind, pair.Service.Out().Seal(c.kind, bytes, plain.size())), plain);
  }
}

// Whatever an attacker does with captured records, the receiver opens none
// of them: it fails, and nothing of the plain bytes is handed out.
TEST(TransferRecords, AlteredReorderedReplayedCutOrForeignRecordsDoNotOpen) {
  const TTransferMasterKey master = TRtcSealKey("k").Bytes();
  static const char* const kAttacks[] = {"header bit",    "ciphertext bit", "tag bit",       "reordered",
                                         "replayed",      "cut short",      "longer length", "other connection",
                                         "own direction", "other kind",     "other key"};
  for (const char* attack : kAttacks) {
    SCOPED_TRACE(attack);
    const std::string name = attack;
    // A fresh pair for each attack starts both counters at zero. The second pair draws its own
    // randoms.
    TPair pair(master);
    TPair other(master);
    std::vector<uint8_t> first = pair.Client.Out().Seal(ETransferItem::Line, Bytes("first line").data(), 10);
    std::vector<uint8_t> second = pair.Client.Out().Seal(ETransferItem::Line, Bytes("second").data(), 6);
    TTransferRecordCipher& in = pair.Service.In();
    ETransferItem kind = ETransferItem::Line;
    std::vector<uint8_t> record = first;
    // Byte 4 is the last byte of the big-endian length, so the header no longer matches the sealed
    // length.
    if (name == "header bit") record[4] ^= 1;
    // Byte 7 lies inside the ciphertext, past the 5-byte header.
    if (name == "ciphertext bit") record[7] ^= 0x20;
    if (name == "tag bit") record.back() ^= 0x80;
    // The second record was sealed with counter 1 while the receiver expects 0.
    if (name == "reordered") record = second;
    if (name == "replayed") {
      // Once "first" is opened, the receiver's counter is 1 and the same record no longer matches.
      ASSERT_EQ(Open(in, kind, first), "first line");
      record = first;
    }
    if (name == "cut short") record.pop_back();
    if (name == "longer length") record.push_back(0);
    if (name == "other connection")
      record = other.Client.Out().Seal(ETransferItem::Line, Bytes("first line").data(), 10);
    // The service's Out seals for the other sender role, which the service's In does not accept.
    if (name == "own direction") record = pair.Service.Out().Seal(ETransferItem::Line, Bytes("first line").data(), 10);
    // The record's header says Line while the receiver asks for Data.
    if (name == "other kind") kind = ETransferItem::Data;
    if (name == "other key")
      pair.Service.SetKeys(TRtcSealKey("another").Bytes(), NewTransferRandom(), NewTransferRandom());
    // Opens a copy so the buffer can be checked after the failed open.
    std::vector<uint8_t> copy = record;
    EXPECT_THROW(in.OpenInPlace(kind, copy.data(), copy.size()), ETransferRecordError);
    // What was deciphered is wiped, never left in the buffer.
    if (copy.size() > 15) {
      EXPECT_EQ(std::string(copy.begin() + 5, copy.begin() + 15).find("first"), std::string::npos);
    }
  }
}

// A new key never restarts the count: the same plain bytes under the same key
// after a re-keying still give other bytes, so no nonce is used twice.
TEST(TransferRecords, RekeyingKeepsCounting) {
  const TTransferMasterKey master = TRtcSealKey("k").Bytes();
  TPair pair(master);
  const std::vector<uint8_t> before = pair.Client.Out().Seal(ETransferItem::Line, Bytes("OK").data(), 2);
  // Re-keying with other randoms keeps the counter, so this second record uses counter 1.
  pair.Client.SetKeys(master, TTransferRandom{}, TTransferRandom{});
  const std::vector<uint8_t> rekeyed = pair.Client.Out().Seal(ETransferItem::Line, Bytes("OK").data(), 2);
  EXPECT_EQ(pair.Client.Out().Counter(), 2u);
  // This pair gets the same keys as the re-keyed client but a counter at zero. The two records can
  // differ only through the counter.
  TPair again(master, TTransferRandom{}, TTransferRandom{});
  const std::vector<uint8_t> fresh = again.Client.Out().Seal(ETransferItem::Line, Bytes("OK").data(), 2);
  EXPECT_NE(rekeyed, fresh);
  EXPECT_NE(before, rekeyed);
}

TEST(TransferRecords, HeaderBoundsAreCheckedBeforeTheRecordIsRead) {
  static const struct {
    char kind;
    uint32_t length;
    ETransferItem expected;
    bool takes;
  } kCases[] = {
      {'L', 0, ETransferItem::Line, true},           {'L', 16384, ETransferItem::Line, true},
      {'L', 16385, ETransferItem::Line, false},      {'N', 8, ETransferItem::Number, true},
      {'N', 7, ETransferItem::Number, false},        {'D', 0, ETransferItem::Data, false},
      {'D', 1 << 20, ETransferItem::Data, true},     {'D', (1 << 20) + 1, ETransferItem::Data, false},
      {'D', 0xFFFFFFFF, ETransferItem::Data, false}, {'L', 5, ETransferItem::Data, false},
      {'X', 5, ETransferItem::Line, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(1, c.kind) + std::to_string(c.length));
    // The header is the kind character followed by the length in big-endian order. For example,
    // 16384 gives 00 00 40 00.
    const uint8_t header[5] = {static_cast<uint8_t>(c.kind), static_cast<uint8_t>(c.length >> 24),
                               static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 8),
                               static_cast<uint8_t>(c.length)};
    // Rejected cases include a length over a kind's limit, a number that is not 8 bytes, empty
    // data, a kind other than the one asked for, and an unknown kind.
    if (c.takes) {
      EXPECT_EQ(TransferRecordLength(header, c.expected), c.length);
    } else {
      EXPECT_THROW(TransferRecordLength(header, c.expected), ETransferRecordError);
    }
  }
}

}  // namespace
}  // namespace hyfs
