// The status web module: HTML pages for a web browser, served as a provider
// of an HTTP server.
//
//   /STATUS             the program version and the HTTP layer's connection
//                       and session counters (RtcCounters()).
//   /FILES?root=<path>  <path> URL-encoded: a file is sent whole, in chunks
//                       of at most kChunkSize bytes, one chunk read at a time;
//                       a folder is listed, one link per entry; without
//                       "root", the Documents folder of the account the
//                       process runs under is listed; anything else answers
//                       the page "Not found: <path>".
// Page names match in any letter case; paths keep theirs. Every text taken
// from the request or the file system is HTML-escaped where it lands in the
// markup, and every path in a link is URL-encoded.
//
// WARNING: "/FILES" lists every folder and sends every file this process can
// read, to anyone who asks, without a logon. Never attach this module to the
// file service's own server (the server module leaves FWebDM empty on
// purpose); whoever creates it must attach it, with AddProvider, to a server
// of their own that only trusted clients can reach.
//
// Threads: the module keeps no state; a request carries everything it needs
// and its file, so the HTTP server's pool threads may call it at once.
#pragma once

#include <cstddef>
#include <string>

#include "rpc/RtcHttp.h"

namespace hyfs {

class TWebDataModule final : public IRtcHttpProvider {
 public:
  static constexpr size_t kChunkSize = 16000;

  TWebDataModule() = default;
  TWebDataModule(const TWebDataModule&) = delete;
  TWebDataModule& operator=(const TWebDataModule&) = delete;

  // Accepts "/STATUS" and "/FILES" in any letter case.
  bool CheckRequest(const TRtcHttpRequest& aHead) override;
  // Writes the page, or for a file its length and a body source that reads
  // the next chunk each time the server asks for more.
  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override;

 private:
  static void WriteStatusPage(TRtcHttpResponse& aResponse);
  static void WriteFilesPage(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse);
};

// Text as HTML content or as a double- or single-quoted attribute value:
// "&", "<", ">", '"' and "'" as character references, all else unchanged.
std::string HtmlEscape(const std::string& aText);

}  // namespace hyfs
