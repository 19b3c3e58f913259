// sbHttpEngine's client-information query and its plain download of an upgrade installer, plus the engine's
// string table. Not locked: an engine is used by one thread at a time.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxTools/cxRegistry.h"
#include "cxTools/cxText.h"
#include "cxTools/cxVersion.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "sbEngine/sbHttpEngine.h"
#include "sbEngine/sbProtocol.h"
#include "sbEngineText.h"
#include "wsHttpClient.h"

namespace {

const platform::StringResource kEngineStrings[] = {
    {IDS_SBENGINE_NO_CONNECTION_LONG,
     "Unable to open a connection to the Skybin server. Either you are not currently connected to the Internet, "
     "or the connection timed out probably due to network traffic. Make sure that you have a valid Internet "
     "connection and retry the operation. If you are on a corporate network and/or access the Internet via a "
     "proxy server, make sure that your Skybin Settings are configured for the proxy server."},
};

const char kSettingsKey[] = "SoftWare\\Skybin\\Settings";
const char kFirstTimeValue[] = "FirstTimeCaller";
const char kInfoPath[] = "/cgi-bin/client/client_info.cgi";

// The engine library's own module: the one holding this table.
HMODULE EngineModule() { return ModuleFromAddress(static_cast<const void*>(kEngineStrings)); }

}  // namespace

SKYBIN_STRING_TABLE(kEngineStrings)

int sbHttpEngine::HTTP_QueryInfo(const char* username) {
  // A throw inside the query comes back as -1. An unreachable service, a broken-off reply or
  // status 503 is tried again, but a timeout is not.
  return _perform(true, -1, [&] { return _queryInfo(username); });
}

int sbHttpEngine::_queryInfo(const char* username) {
  {
    cxRegistry settings;
    // If the key cannot be opened, m_nFirstTime keeps its value: 1 on a fresh engine, 0 after a
    // query that succeeded.
    if (settings.RegOpenRead(HKEY_CURRENT_USER, kSettingsKey)) {
      settings.RegGetNum(kFirstTimeValue, m_nFirstTime);
      settings.RegClose();
    }
  }

  char modulePath[1024];
  // The version must be known before the form is posted, because the User-Agent line carries it
  // too. If the module's name cannot be read, a fresh engine reports 0.0.
  if (GetModuleFileNameA(EngineModule(), modulePath, sizeof modulePath) > 0) {
    cxVersion version;
    version.VerGetInfo(modulePath);
    m_wClientMajor = version.m_wProductMajor;
    // Minor and high build number share one value: minor 5 with build 2 becomes 52, so major 1
    // reads as 1.52.
    m_wClientMinor = static_cast<uint16_t>(version.m_wProductMinor * 10 + version.m_wProductBuildHigh);
  }

  // Set again on each try. Without a server_ip line in the reply it stays the host this query was
  // meant for, even when server_name changes m_strServer.
  m_strServerAddress = m_strServer;

  char numbers[128];
  std::string body = "username=";
  sbProtocol::AppendFormValue(body, username);
  body += "&client_type=";
  sbProtocol::AppendFormValue(body, m_strClientType.c_str());
  // This continues the client_type value, as in "type/1.52". The minor is not padded here: 1.5
  // stays 1.5, while the User-Agent line shows 1.05.
  std::snprintf(numbers, sizeof numbers, "/%d.%d&client_version=%d.%d&first_time=%d", m_wClientMajor, m_wClientMinor,
                m_wClientMajor, m_wClientMinor, m_nFirstTime);
  body += numbers;
  int sent = _httpPostForm(kInfoPath, body);
  if (sent == -1) return _fail(SB_FAIL_LOCAL, -1);
  // A broken reply may have lost lines or cut a value: it counts as a failed connection.
  if (sent != WSHTTP_OK || !m_pClient->IsReplyWhole()) {
    // The error text stays as it was: the caller shows the long message of the last response header.
    m_nLastFailure = _transportFailure(sent);
    m_strLastHeader = CX_TEXT(EngineModule(), IDS_SBENGINE_NO_CONNECTION_LONG);
    return 2;
  }
  _httpPreprocessReply();
  int check = _httpCheckResponse();
  // A refusal alone is final for _perform; this mark is what lets a 503 be tried again, so it must
  // be set before the return below.
  m_bServiceBusy = _replyStatus() == 503;
  if (check != 0) return _fail(SB_FAIL_REFUSED, check);

  std::string joined;
  for (int i = 0; const char* line = m_pClient->GetBodyLine(i); ++i) {
    joined += "\n";
    joined += line;
  }
  // Lines apply in order, so a repeated key takes its last value. Unknown keys are skipped, and
  // members whose key is absent keep what they had.
  for (int i = 0;; ++i) {
    std::string piece = sbEngineText::Field(joined, "\n", i);
    if (piece.empty()) break;
    std::string key = sbEngineText::Field(piece, "=", 0);
    std::string value = sbEngineText::Field(piece, "=", 1);
    if (platform::AsciiCompareNoCase(key.c_str(), "client_version") == 0) {
      m_wUpgradeMajor = static_cast<uint16_t>(std::atoi(sbEngineText::Field(value, ".", 0).c_str()));
      m_wUpgradeMinor = static_cast<uint16_t>(std::atoi(sbEngineText::Field(value, ".", 1).c_str()));
      // Compared as major * 100 + minor: 1.60 gives 160 and beats 1.52 at 152, but an offered
      // "1.6" counts as 106 and does not.
      m_nUpgradeAvailable = m_wUpgradeMajor * 100 + m_wUpgradeMinor > m_wClientMajor * 100 + m_wClientMinor ? 1 : 0;
    } else if (platform::AsciiCompareNoCase(key.c_str(), "force_upgrade") == 0) {
      m_nForceUpgrade = std::atoi(value.c_str());
    } else if (platform::AsciiCompareNoCase(key.c_str(), "client_url") == 0) {
      m_strUpgradeUrl = value;
    } else if (platform::AsciiCompareNoCase(key.c_str(), "client_text") == 0) {
      m_strUpgradeText = value;
    } else if (platform::AsciiCompareNoCase(key.c_str(), "server_name") == 0) {
      // Later form requests name this host, and without a proxy they also connect to it.
      m_strServer = value;
    } else if (platform::AsciiCompareNoCase(key.c_str(), "server_ip") == 0) {
      m_strServerAddress = value;
    }
  }

  // Cleared only after an accepted reply, so a failed query still counts as the first one next
  // time.
  m_nFirstTime = 0;
  cxRegistry settings;
  if (settings.RegOpenWrite(HKEY_CURRENT_USER, kSettingsKey)) {
    settings.RegPutNum(kFirstTimeValue, 0);
    settings.RegClose();
  }
  return 0;
}

int sbHttpEngine::HTTP_GET(const char* localFile, const char* url) {
  return _perform(true, 3, [&] { return _get(localFile, url); });
}

// The body goes to a temporary file beside the target, which is replaced only after the checks
// pass; the failed checks delete the temporary file. Failures return the client's own code, 12 for
// a refused reply, 9 for an incomplete one or 10 when the target cannot be replaced.
int sbHttpEngine::_get(const char* localFile, const char* url) {
  std::string target = localFile ? localFile : "";
  std::string temp = sbEngineText::TempBeside(target);
  // Straight to the host of the URL, never through the proxy.
  m_pClient->SetPort(80);
  int result = m_pClient->GetToFile(url, temp.c_str());
  if (result != WSHTTP_OK) {
    DeleteFileA(temp.c_str());
    // The cases below override this where another try would not help: _perform repeats unreachable
    // and incomplete failures, but not local ones or plain refusals.
    int failure = _transportFailure(result);
    if (result == WSHTTP_HTML) {
      failure = SB_FAIL_REFUSED;
    } else if (result == 5 + 2 || result == 5 + 5 || result == 5 + 6) {
      failure = SB_FAIL_LOCAL;  // the file cannot be created or written, or the callback stopped it
    } else if (result == WSHTTP_BAD_URL && m_pClient->GetResolvedAddress()[0] != '\0') {
      failure = SB_FAIL_LOCAL;  // the host is known: the URL itself cannot be sent
    }
    // Set directly rather than through _fail, which could replace the error text.
    m_nLastFailure = failure;
    return result;
  }
  _httpPreprocessReply();
  // Any nonzero check ends as 12, whether it is -1 for a 404 or 301 for a redirect of that status.
  if (_httpCheckResponse() != 0) {
    DeleteFileA(temp.c_str());
    m_bServiceBusy = m_pClient->GetHeadersComplete() && _replyStatus() == 503;
    return _fail(SB_FAIL_REFUSED, 12);
  }
  // A reply without a readable Content-Length passes on a complete header block alone, unlike in
  // _getFile, which insists on a stated length. With one, the count must match: 500000 stated and
  // 499000 received ends the loop and returns 9. The limit of 18 digits keeps the value within 64
  // bits.
  bool whole = m_pClient->GetHeadersComplete();
  for (int i = 0; whole && m_pClient->GetHeaderLine(i); ++i) {
    std::string line = m_pClient->GetHeaderLine(i);
    if (platform::AsciiCompareNoCase(sbEngineText::Field(line, ":", 0).c_str(), "Content-Length") != 0) continue;
    std::string value = sbEngineText::TrimSpaces(sbEngineText::Field(line, ":", 1));
    if (!value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos &&
        std::strtoull(value.c_str(), nullptr, 10) != m_pClient->GetReceivedBytes()) {
      whole = false;
    }
  }
  if (!whole) {
    DeleteFileA(temp.c_str());
    // This failure counts as transient, so _perform may fetch the whole file again.
    m_nLastFailure = SB_FAIL_INCOMPLETE;
    return 9;
  }
  return sbEngineText::ReplaceWithTemp(temp, target) ? 0 : _fail(SB_FAIL_LOCAL, 10);
}
