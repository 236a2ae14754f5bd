// A real FTP server on 127.0.0.1 for tests and benchmarks.
#ifndef QLTFSDK_TESTS_SUPPORT_FTP_SERVER_H
#define QLTFSDK_TESTS_SUPPORT_FTP_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

// Starts tests/support/ftp_server.py under Debian's /usr/bin/python3 on a free
// loopback port, serving root for one user with a password, optionally with a
// fault (see the script for the modes: "greet421", "login530", "retr550",
// "stor552", "retrdrop", "retrshort", "retrstall", "stordrop", "storstall",
// "silent", "slow"). The constructor waits (bounded) until the server
// listens and throws std::runtime_error when it cannot start. The server ends
// when the object is destroyed, and by itself when this process goes away.
// Not thread-safe; one owner.
class FtpTestServer {
 public:
  explicit FtpTestServer(const std::string& root, const std::string& fault = "");
  ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  int port() const { return m_nPort; }
  pid_t pid() const { return m_pid; }
  const std::string& root() const { return m_strRoot; }
  static const char* user() { return "qlt"; }
  static const char* password() { return "s3cret"; }
  // "ftp://user:password@127.0.0.1:port/" + path.
  std::string Url(const std::string& path) const;

 private:
  std::string m_strRoot;
  pid_t m_pid = -1;
  // Ends the server and releases what the object holds; safe to repeat.
  void Stop();

#if defined(_WIN32)
  void* m_hProcess = nullptr;            // the shell that runs the server
  uintptr_t m_lifeline = ~uintptr_t{0};  // our end of the server's lifeline socket; closing it ends the server
  bool m_bWinsock = false;               // WSAStartup succeeded, WSACleanup is owed
  std::string m_strPortFile;             // the server's first line
#else
  int m_fdStdin = -1;  // our end of the server's standard input
#endif
  int m_nPort = 0;
};

// A loopback port on which nothing listens (bound, then released).
int UnusedLoopbackPort();

#endif  // QLTFSDK_TESTS_SUPPORT_FTP_SERVER_H
