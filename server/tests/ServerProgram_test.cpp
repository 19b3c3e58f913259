// Tests of the skybin-server program itself: adding an account, serving on an ephemeral port (plain HTTP and HTTPS
// with a certificate of a test CA made here), and a graceful stop on SIGTERM. Each child is started and stopped by
// its pid, with bounded waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "ServerFixture.h"
#include "skybin_test/TempRoot.h"

namespace {

using sbServerTest::Encode;
using sbServerTest::Exchange;
using sbServerTest::FormRequest;
using sbServerTest::ParseReply;
using sbServerTest::Reply;

// The program as a child process of the test.
class Child : public sbServerTest::ServerProgram {
 public:
  // SKYBIN_SERVER_PROGRAM must be defined by the build as the program's path. Starting, waiting
  // and the final kill all come from the base class.
  Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
      : ServerProgram(SKYBIN_SERVER_PROGRAM, arguments, environment) {}
};

// Follows one service root through three processes: the first creates the account, the second is
// refused the same name, and the third serves it. What the login proves therefore comes from disk,
// not from memory shared between them.
TEST(ServerProgramTest, AddsAnAccountServesItAndStopsOnSigterm) {
  skybin_test::TempDir dir;
  std::string root = dir.path() + "/service";
  {
    // The password travels in the environment, not among the arguments. Its '&' and '=' make the
    // later login depend on proper encoding.
    Child add({"--root", root, "--add-user", "carol", "--quota", "5000"}, {"SKYBIN_PASSWORD=c&p=1"});
    ASSERT_TRUE(add.Started());
    EXPECT_EQ(add.Wait(), 0);
  }
  {
    Child again({"--root", root, "--add-user", "carol"}, {"SKYBIN_PASSWORD=x"});
    EXPECT_EQ(again.Wait(), 1);  // the account exists
  }
  struct stat info;
  ASSERT_EQ(stat((root + "/skybin.db").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Child server({"--root", root, "--listen", "127.0.0.1:0", "--client-version", "1.5", "--head-timeout", "5"}, {});
  ASSERT_TRUE(server.Started());
  std::string line = server.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  ASSERT_GT(port, 0);

  // Sent as "pass=c%26p%3D1"; with a bare '&' the form field would end after "c".
  Reply login =
      ParseReply(Exchange(port, FormRequest("/cgi-bin/client/login.cgi", "user=carol&pass=" + Encode("c&p=1"))));
  EXPECT_EQ(login.status, 302);
  EXPECT_NE(login.Header("Location").find("?sst="), std::string::npos);
  Reply info2 = ParseReply(Exchange(port, FormRequest("/cgi-bin/client/client_info.cgi",
                                                      "username=carol&client_type=sbwin9x/1.0&client_version=1.0"
                                                      "&first_time=1")));
  // The reply must carry the 1.5 from the command line, not the 1.0 the client claims. rfind from
  // position 0 compares just the beginning, so further lines may follow.
  EXPECT_EQ(info2.body.rfind("client_version=1.5\nforce_upgrade=0\n", 0), 0u) << info2.body;

  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  // A child that the signal simply killed would give -1 here, so 0 shows that the program caught
  // SIGTERM and ended by itself.
  EXPECT_EQ(server.Wait(), 0);
}

// PEM texts of a test CA and of a certificate for 127.0.0.1 that it signed, with the certificate's key.
struct TestCertificates {
  std::string caPem, certificatePem, keyPem;
  bool ok = false;
};

// Takes over the buffer that GnuTLS allocated: the text is copied and the memory freed, so the
// datum must not be read afterwards.
std::string _Pem(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// Each call makes new keys, so two results carry the same names but do not trust each other. Every
// step hangs on ok, so the first failure skips the remaining ones and ends with made.ok false.
TestCertificates _MakeCertificates() {
  TestCertificates made;
  // Null until initialised, so the cleanup at the end frees just the handles that were really
  // made, even when an early init fails.
  gnutls_x509_privkey_t caKey = nullptr, key = nullptr;
  gnutls_x509_crt_t ca = nullptr, certificate = nullptr;
  bool ok = gnutls_x509_privkey_init(&caKey) == 0 && gnutls_x509_privkey_init(&key) == 0 &&
            gnutls_x509_crt_init(&ca) == 0 && gnutls_x509_crt_init(&certificate) == 0;
  // Packs the curve itself into the bits argument, so the key is on P-256 and not on a curve
  // picked by size.
  unsigned int bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  ok = ok && gnutls_x509_privkey_generate(caKey, GNUTLS_PK_ECDSA, bits, 0) == 0 &&
       gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, bits, 0) == 0;
  time_t now = time(nullptr);
  unsigned char serial1 = 1, serial2 = 2;
  // The CA signs itself. It needs the CA flag and the certificate-signing usage, or a client
  // checking the chain would reject what it issued. The -1 sets no limit on the chain's length.
  // Validity starts an hour back, so the certificate already counts as valid at the handshake.
  ok = ok && gnutls_x509_crt_set_version(ca, 3) == 0 && gnutls_x509_crt_set_serial(ca, &serial1, 1) == 0 &&
       gnutls_x509_crt_set_activation_time(ca, now - 3600) == 0 &&
       gnutls_x509_crt_set_expiration_time(ca, now + 86400) == 0 &&
       gnutls_x509_crt_set_dn(ca, "CN=Skybin test CA", nullptr) == 0 && gnutls_x509_crt_set_key(ca, caKey) == 0 &&
       gnutls_x509_crt_set_basic_constraints(ca, 1, -1) == 0 &&
       gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN) == 0 &&
       gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0) == 0;
  // An IP address is matched against the alternative name as raw bytes, not text, and _TlsExchange
  // checks for 127.0.0.1. Without this entry even the client that trusts the CA would stop at the
  // handshake.
  unsigned char loopback[4] = {127, 0, 0, 1};
  // Signing comes last because the signature covers the fields set before it; a later change would
  // not be covered.
  ok = ok && gnutls_x509_crt_set_version(certificate, 3) == 0 &&
       gnutls_x509_crt_set_serial(certificate, &serial2, 1) == 0 &&
       gnutls_x509_crt_set_activation_time(certificate, now - 3600) == 0 &&
       gnutls_x509_crt_set_expiration_time(certificate, now + 86400) == 0 &&
       gnutls_x509_crt_set_dn(certificate, "CN=127.0.0.1", nullptr) == 0 &&
       gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_SET) == 0 &&
       gnutls_x509_crt_set_key(certificate, key) == 0 &&
       gnutls_x509_crt_set_basic_constraints(certificate, 0, -1) == 0 &&
       gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0) == 0 &&
       gnutls_x509_crt_sign2(certificate, ca, caKey, GNUTLS_DIG_SHA256, 0) == 0;
  gnutls_datum_t datum;
  // One datum serves all three exports, since _Pem releases its buffer before the next call fills
  // it again.
  if (ok && gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &datum) == 0) made.caPem = _Pem(datum);
  if (ok && gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &datum) == 0) made.certificatePem = _Pem(datum);
  if (ok && gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &datum) == 0) made.keyPem = _Pem(datum);
  made.ok = ok && !made.caPem.empty() && !made.certificatePem.empty() && !made.keyPem.empty();
  if (certificate) gnutls_x509_crt_deinit(certificate);
  if (ca) gnutls_x509_crt_deinit(ca);
  if (key) gnutls_x509_privkey_deinit(key);
  if (caKey) gnutls_x509_privkey_deinit(caKey);
  return made;
}

// One request over TLS to 127.0.0.1:port, trusting only caPem and with the given priorities: the reply read until
// the service closes, or "<no handshake>" when the handshake (with its check of the certificate) failed.
std::string _TlsExchange(int port, const std::string& caPem, const char* priorities, const std::string& request) {
  gnutls_certificate_credentials_t credentials;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return "<no credentials>";
  gnutls_datum_t ca = {reinterpret_cast<unsigned char*>(const_cast<char*>(caPem.data())),
                       static_cast<unsigned int>(caPem.size())};
  // Just this CA is loaded, not the system's list, so the outcome does not depend on the machine.
  gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_priority_set_direct(session, priorities, nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  // Puts the check of chain and address inside the handshake. Without it the handshake would
  // accept any certificate, and the test with the other CA could not fail as expected.
  gnutls_session_set_verify_cert(session, "127.0.0.1", 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval limit = {20, 0};  // no exchange here waits longer
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string reply = "<no connection>";
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
    gnutls_transport_set_int(session, fd);
    int done;
    // Non-fatal results, such as an interrupted call or a warning alert, mean the handshake may go
    // on, so it is called again.
    do {
      done = gnutls_handshake(session);
    } while (done < 0 && !gnutls_error_is_fatal(done));
    if (done < 0) {
      reply = "<no handshake>";
    } else {
      reply.clear();
      // A TLS record holds at most 16384 bytes and a call sends at most one, so the upload of
      // 300000 bytes needs at least 19 rounds.
      for (size_t sent = 0; sent < request.size();) {
        ssize_t put = gnutls_record_send(session, request.data() + sent, request.size() - sent);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
      char buffer[65536];
      for (int reads = 0; reads < 100000; ++reads) {
        ssize_t got = gnutls_record_recv(session, buffer, sizeof buffer);
        if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
        // Zero is an orderly close and a negative value an error; both end the reading and keep
        // what has arrived. A cut-off reply thus shows up only when the caller looks at its
        // content.
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  close(fd);
  // The session goes before the credentials, because it refers to them until it is released.
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  return reply;
}

TEST(ServerProgramTest, ServesHttpsToAClientThatTrustsItsCaAndRefusesOldTls) {
  TestCertificates certificates = _MakeCertificates();
  ASSERT_TRUE(certificates.ok);
  skybin_test::TempDir dir;
  std::string root = dir.path() + "/service";
  skybin_test::WriteHostFile(dir.path() + "/cert.pem", certificates.certificatePem);
  skybin_test::WriteHostFile(dir.path() + "/key.pem", certificates.keyPem);
  {
    Child add({"--root", root, "--add-user", "carol"}, {"SKYBIN_PASSWORD=secret"});
    ASSERT_EQ(add.Wait(), 0);
  }
  Child server({"--root", root, "--listen", "127.0.0.1:0", "--tls-cert", dir.path() + "/cert.pem", "--tls-key",
                dir.path() + "/key.pem"},
               {});
  std::string line = server.ReadLine();
  ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));

  const char* modern = "NORMAL";
  std::vector<std::string> form = FormRequest("/cgi-bin/client/login.cgi", "user=carol&pass=secret");
  // The pieces are joined, so over TLS the request goes out as one text without the pauses
  // Exchange makes.
  Reply login = ParseReply(_TlsExchange(port, certificates.caPem, modern, form[0] + form[1]));
  ASSERT_EQ(login.status, 302) << login.raw;
  std::string location = login.Header("Location");
  size_t at = location.find("?sst="), amp = location.find("&sid=");
  ASSERT_NE(amp, std::string::npos) << location;
  std::string sst = location.substr(at + 5, amp - at - 5), sid = location.substr(amp + 5);
  std::string content(300000, '\0');
  // Since 7 is odd, the bytes run through all 256 values before repeating: 0, 7, 14, and at i = 37
  // 259 wraps to 3. Zero bytes, line breaks and high bytes must therefore all survive the upload
  // and the download.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::vector<std::string> upload = sbServerTest::UploadRequest(sst, sid, "", "tls.bin", content);
  Reply stored = ParseReply(_TlsExchange(port, certificates.caPem, modern, upload[0] + upload[1] + upload[2]));
  EXPECT_EQ(stored.status, 200);
  // A refusal is told by X-Status, so the 200 alone would not show that the file was stored.
  EXPECT_EQ(stored.XStatus(), 0) << stored.raw.substr(0, 300);
  form = FormRequest("/cgi-bin/client/file_load.cgi", "sst=" + sst + "&sid=" + sid + "&sFileCurrent=/tls.bin");
  Reply download = ParseReply(_TlsExchange(port, certificates.caPem, modern, form[0] + form[1]));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of 300000 binary bytes.
  EXPECT_TRUE(download.body == content) << download.body.size() << " bytes";

  // TLS 1.0 and 1.1 are refused; a client that does not trust the CA stops at the handshake.
  for (const char* old : {"NORMAL:-VERS-ALL:+VERS-TLS1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.1"})
    EXPECT_EQ(_TlsExchange(port, certificates.caPem, old, form[0] + form[1]), "<no handshake>") << old;
  // This CA has the same name as the first but another key, so the refusal comes from the
  // signature and not from an unknown issuer name.
  TestCertificates other = _MakeCertificates();
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(_TlsExchange(port, other.caPem, modern, form[0] + form[1]), "<no handshake>");
  // Plain HTTP on the HTTPS port gets no reply.
  EXPECT_EQ(ParseReply(Exchange(port, form)).status, 0);

  ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(ServerProgramTest, RefusesABadCommandLine) {
  Child bad({"--root", "/nonexistent", "--listen", "nowhere"}, {});
  ASSERT_TRUE(bad.Started());
  // Status 2 sets a bad command line apart from the 1 that a refused --add-user gives.
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
