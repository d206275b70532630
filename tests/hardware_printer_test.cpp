// Ticket printers: ESC/POS bytes against a real TCP listener, and ticket files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parking/hardware.h"
#include "peers/loopback.h"
#include "peers/tcp_recorder.h"
#include "support.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::CapturedLog;
using testing::TcpRecorder;
using testing::TempDir;
namespace fs = std::filesystem;

// 40 characters. Together with the "PARKING:" prefix, the QR payload is 48 bytes.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

// Fixes the local time zone and a session whose entry is 15:05:03 UTC, so printed times are
// predictable.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six hours behind UTC, with no daylight saving time.
    setenv("TZ", "CST6", 1);
    // tzset makes the C library pick up the TZ just set.
    tzset();
    session.ID = "5f1e2d3c4b5a69788796a5b4";
    session.TicketNumber = "260107-150503-5f1e";
    session.QRToken = kToken;
    session.Plate = "ABC123";
    // In the zone above, this prints as 09:05:03 on 07/01/2026, written day/month/year.
    session.EntryAt = std::chrono::sys_days(std::chrono::year(2026) / 1 / 7) + 15h + 5min + 3s;
    // Accented letters check how each printer writes text it cannot send as-is.
    cfg.FacilityName = "Plaza Señorial Álamo: áéíóú ÁÉÍÓÚ ñÑ ü Ü ç";
  }

  Session session;
  Config cfg;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions(); }

// On the network, acute accents and tildes in the facility name become plain ASCII, while ü, Ü and
// ç go out unchanged. The length bytes before the QR data are 0x33 = 51, which is 8 for the
// prefix, 40 for the token and 3 more. Everything received on the first connection must match
// exactly.
TEST_F(PrinterTest, NetworkTicketIsTheExactByteSequence) {
  TcpRecorder printer;
  ASSERT_TRUE(NewNetworkPrinter(printer.address())->Print(Context::Background(), session, cfg));
  ASSERT_TRUE(printer.waitForConnections(1, 5s));

  std::string expected =
      "\x1b\x40"
      "\x1b\x61\x01"
      "\x1b\x45\x01"
      "Plaza Senorial Alamo: aeiou AEIOU nN \xc3\xbc \xc3\x9c \xc3\xa7\n"
      "BOLETO DE ESTACIONAMIENTO\n"
      "\x1b\x45\x00"
      "\nPLACA\n"
      "\x1d\x21\x11"
      "ABC123\n"
      "\x1d\x21\x00"
      "\nBoleto: 260107-150503-5f1e\n"
      "Entrada: 07/01/2026 09:05:03\n\n"
      "\x1d\x28\x6b\x04\x00\x31\x41\x32\x00"
      "\x1d\x28\x6b\x03\x00\x31\x43\x07"
      "\x1d\x28\x6b\x03\x00\x31\x45\x31"
      "\x1d\x28\x6b\x33\x00\x31\x50\x30"
      "PARKING:0123456789abcdef0123456789abcdef01234567"
      "\x1d\x28\x6b\x03\x00\x31\x51\x30"
      "\nConserve este boleto\n\n\n"
      "\x1d\x56\x01"s;
  EXPECT_EQ(printer.received()[0], expected);
}

// With 292 token bytes, 8 + 292 + 3 = 303 = 0x012F. That length goes out as 0x2F followed by 0x01.
TEST_F(PrinterTest, QRStoreCommandCarriesTheLongPayloadLength) {
  TcpRecorder printer;
  session.QRToken = std::string(292, 'q');
  ASSERT_TRUE(NewNetworkPrinter(printer.address())->Print(Context::Background(), session, cfg));
  ASSERT_TRUE(printer.waitForConnections(1, 5s));
  std::string store = "\x1d\x28\x6b\x2f\x01\x31\x50\x30PARKING:" + session.QRToken +
                      "\x1d\x28\x6b\x03\x00\x31\x51\x30"s;
  EXPECT_NE(printer.received()[0].find(store), std::string::npos);
}

TEST_F(PrinterTest, ReachesPrintersByNameAndByIPv6) {
  TcpRecorder byName;
  auto printed = NewNetworkPrinter("localhost:" + std::to_string(byName.port()))
                     ->Print(Context::Background(), session, cfg);
  EXPECT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_TRUE(byName.waitForConnections(1, 5s));

  // Held by pointer so that a failed IPv6 bind can be caught and turned into a skip.
  std::unique_ptr<TcpRecorder> byIPv6;
  try {
    byIPv6 = std::make_unique<TcpRecorder>(AF_INET6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  printed = NewNetworkPrinter(byIPv6->address())->Print(Context::Background(), session, cfg);
  EXPECT_TRUE(printed.has_value()) << printed.error().message();
  EXPECT_TRUE(byIPv6->waitForConnections(1, 5s));
}

// A refused connection reports the system's error text. An address with no port, or IPv6 without
// brackets, is rejected as not host:port before any connection is tried.
TEST_F(PrinterTest, UnusableAddressesFailAtOnce) {
  auto closed = testing::listenOnLoopback(1);
  ::close(closed.fd);
  std::string refused = "127.0.0.1:" + std::to_string(closed.port);
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {refused, "impresora " + refused + ": Connection refused"},
      {"127.0.0.1", "impresora 127.0.0.1: se esperaba host:puerto"},
      {"::1:9100", "impresora ::1:9100: se esperaba host:puerto"},
  };
  for (const auto& c : cases) {
    auto printed = NewNetworkPrinter(c.address)->Print(Context::Background(), session, cfg);
    ASSERT_FALSE(printed.has_value()) << c.address;
    EXPECT_EQ(printed.error().message(), c.error);
  }
}

// A listener whose accept queue is full: the kernel ignores further
// connection attempts, as an unreachable printer would.
class FullListener {
 public:
  // Two non-blocking connects fill the queue, and their in-progress results are ignored. The poll
  // waits up to 2 s for the first connect to complete, so the queue is full before the printer
  // tries to connect.
  FullListener() : listener_(testing::listenOnLoopback(0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener_.port);
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    pollfd first{fillers_[0], POLLOUT, 0};
    ::poll(&first, 1, 2000);
  }
  // Closing the fillers and the listener frees the port for later tests.
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_.fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

 private:
  testing::LoopbackListener listener_;
  std::vector<int> fillers_;
};

// The 200 ms deadline ends the connect before the printer's own limit, and the deadline's message
// is returned.
TEST_F(PrinterTest, ConnectAttemptEndsWithTheContext) {
  FullListener printer;
  auto printed = NewNetworkPrinter(printer.address())
                     ->Print(Context::Background().WithTimeout(200ms), session, cfg);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().message(), "context deadline exceeded");
}

// With no deadline on the context, the printer gives up on its own after about five seconds. The
// 4.9 to 10 s window allows for scheduling.
TEST_F(PrinterTest, UnansweredConnectGivesUpAfterFiveSeconds) {
  FullListener printer;
  auto started = std::chrono::steady_clock::now();
  auto printed = NewNetworkPrinter(printer.address())->Print(Context::Background(), session, cfg);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().message(),
            "impresora " + printer.address() + ": tiempo de conexion agotado");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 10s);
}

// The database path lies in folders that do not exist yet. With this config, NewPrinter returns a
// printer that writes ticket files into "tickets" beside the database.
class FilePrinterTest : public PrinterTest {
 protected:
  void SetUp() override {
    PrinterTest::SetUp();
    cfg.DBPath = (dir.path() / "datos" / "sub" / "parking.db").string();
    tickets = dir.path() / "datos" / "sub" / "tickets";
    // The folder is created here, in NewPrinter, before anything is printed. The first file test
    // checks it before printing.
    auto made = NewPrinter(cfg, log.logger());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    printer = std::move(*made);
  }

  TempDir dir;
  CapturedLog log;
  fs::path tickets;
  std::unique_ptr<Printer> printer;
};

TEST_F(FilePrinterTest, WritesTheTicketBesideTheDatabase) {
  // umask can only be read by setting it, so the old value is put straight back. The folder is
  // expected to be 0755 less that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(permissions(tickets), static_cast<fs::perms>(0755 & ~mask));

  // The file is named after the ticket number and keeps the accents, with no ASCII folding. It is
  // readable and writable only by its owner. Its path is logged, and the folder holds no other
  // file, such as a leftover temporary.
  ASSERT_TRUE(printer->Print(Context::Background(), session, cfg).has_value());
  fs::path file = tickets / "260107-150503-5f1e.txt";
  EXPECT_EQ(readFile(file),
            "Plaza Señorial Álamo: áéíóú ÁÉÍÓÚ ñÑ ü Ü ç\n"
            "BOLETO DE ESTACIONAMIENTO\n"
            "\n"
            "PLACA: ABC123\n"
            "BOLETO: 260107-150503-5f1e\n"
            "ENTRADA: 07/01/2026 09:05:03\n"
            "\n"
            "QR: PARKING:0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(log.text().find(R"(msg="boleto simulado guardado" path=)" + file.string()),
            std::string::npos)
      << log.text();
  EXPECT_EQ(std::distance(fs::directory_iterator(tickets), fs::directory_iterator()), 1);
}

TEST_F(FilePrinterTest, ReplacesAnExistingTicket) {
  fs::path file = tickets / "260107-150503-5f1e.txt";
  // An older, longer file with mode 0644 sits where the ticket will go.
  std::ofstream(file) << "un boleto anterior mucho mas largo que el nuevo, de otra base de datos\n";
  fs::permissions(file, fs::perms(0644));

  // Its contents are wholly replaced, leaving no tail of the old text, and the mode returns to
  // owner-only. The folder still holds one file.
  ASSERT_TRUE(printer->Print(Context::Background(), session, cfg).has_value());
  EXPECT_TRUE(readFile(file).starts_with("Plaza Señorial Álamo"));
  EXPECT_TRUE(readFile(file).ends_with("QR: PARKING:" + std::string(kToken) + "\n"));
  EXPECT_EQ(permissions(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(tickets), fs::directory_iterator()), 1);
}

TEST_F(FilePrinterTest, FailuresLeaveNoFile) {
  // A ticket number with path separators is refused before anything is written, so nothing appears
  // outside the folder.
  session.TicketNumber = "../fuera";
  auto escaping = printer->Print(Context::Background(), session, cfg);
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().message(),
            R"(numero de boleto no valido como nombre de archivo: "../fuera")");
  EXPECT_FALSE(fs::exists(tickets.parent_path() / "fuera.txt"));

  session.TicketNumber = "260107-150503-5f1e";
  // The tickets folder is still empty, so removing it succeeds. The later write then fails with
  // the system's error, and nothing is logged as saved.
  fs::remove(tickets);
  auto unwritable = printer->Print(Context::Background(), session, cfg);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().message(), "no se pudo guardar el boleto \"" +
                                              (tickets / "260107-150503-5f1e.txt").string() +
                                              "\": No such file or directory");
  EXPECT_EQ(log.text().find("boleto simulado guardado"), std::string::npos);
}

TEST_F(FilePrinterTest, NewPrinterReportsAFolderThatCannotBeMade) {
  std::ofstream(dir.path() / "archivo") << "no es carpeta";
  // A path component is a plain file, so NewPrinter cannot create the folder and reports why.
  cfg.DBPath = (dir.path() / "archivo" / "parking.db").string();
  auto made = NewPrinter(cfg, log.logger());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "no se pudo crear la carpeta \"" +
                                        (dir.path() / "archivo").string() + "\": Not a directory");
}

}  // namespace
}  // namespace parking
