// The process logger: line format, value quoting, levels, whole lines under concurrency.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parking/log.h"
#include "support.h"

namespace parking {
namespace {

// Sets the local time zone for one test.
class LocalZone {
 public:
  // Sets TZ and calls tzset so local-time conversions use the new zone. The destructor restores
  // the old value, or unsets TZ if there was none, and calls tzset again.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-01-07T15:05:03.042789Z
Time sampleInstant() {
  using namespace std::chrono;
  // 42789 microseconds is 42.789 ms. The lines expect ".042", so milliseconds are cut off, not
  // rounded to 043.
  return sys_days(year(2026) / 1 / 7) + hours(15) + minutes(5) + seconds(3) + microseconds(42789);
}

// In POSIX TZ strings the hour offset is counted westward. "<-06>6" turns 15:05 UTC into 09:05 at
// -06:00, and "<+0530>-5:30" into 20:35 at +05:30; UTC is written as Z.
TEST(LogLine, TimeIsLocalWithMillisecondsAndOffset) {
  struct Case {
    const char* tz;
    const char* time;
  } cases[] = {
      {"<-06>6", "2026-01-07T09:05:03.042-06:00"},
      {"UTC0", "2026-01-07T15:05:03.042Z"},
      {"<+0530>-5:30", "2026-01-07T20:35:03.042+05:30"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(formatLogLine(sampleInstant(), LogLevel::Info, "sistema de estacionamiento iniciado",
                            {{"url", "http://localhost:8080"}}),
              std::string("time=") + c.time +
                  " level=INFO msg=\"sistema de estacionamiento iniciado\" "
                  "url=http://localhost:8080");
  }
}

TEST(LogLine, ValuesAreBareOrQuoted) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"entry-main", "entry-main"},
      {"ñandú/€", "ñandú/€"},
      {"C:\\datos", "C:\\datos"},
      {"", "\"\""},
      {"dos palabras", "\"dos palabras\""},
      {"k=v", "\"k=v\""},
      {"di \"hola\"", "\"di \\\"hola\\\"\""},
      {"línea\nnueva\ttab", "\"línea\\nnueva\\ttab\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"mal\xff\xc3", "\"mal\\xff\\xc3\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"em\u2003space", "\"em\\u2003space\""},
      {"ancho\u200bcero", "\"ancho\\u200bcero\""},
      {"privado\U000F0000", "\"privado\\U000f0000\""},
  };
  LocalZone zone("UTC0");
  for (const auto& c : cases) {
    std::string line = formatLogLine(sampleInstant(), LogLevel::Warn, "m", {{"plate", c.value}});
    EXPECT_EQ(line, "time=2026-01-07T15:05:03.042Z level=WARN msg=m plate=" + c.written) << c.value;
  }
}

// An Error writes its whole wrapped message, quoted and escaped. Integers and booleans stay bare,
// and 1500 microseconds is written as 1.5ms.
TEST(LogLine, TypedAttributes) {
  LocalZone zone("UTC0");
  Error wrapped =
      Error::Wrap("barrera \"x\" no disponible: registro no encontrado", Error(ErrNotFound));
  std::string line = formatLogLine(sampleInstant(), LogLevel::Error, "error HTTP",
                                   {{"error", wrapped},
                                    {"count", int64_t(-42)},
                                    {"ok", true},
                                    {"port", 8080},
                                    {"duration", std::chrono::microseconds(1500)}});
  EXPECT_EQ(line,
            "time=2026-01-07T15:05:03.042Z level=ERROR msg=\"error HTTP\" "
            "error=\"barrera \\\"x\\\" no disponible: registro no encontrado\" count=-42 ok=true "
            "port=8080 duration=1.5ms");
}

// A CapturedLog built without a level drops Debug; one built with LogLevel::Debug keeps it.
TEST(Logger, MinimumLevelDropsDebug) {
  testing::CapturedLog info;
  info.logger().Debug("peticion HTTP", {{"path", "/healthz"}});
  info.logger().Info("uno");
  EXPECT_EQ(info.text().find("peticion HTTP"), std::string::npos);
  EXPECT_NE(info.text().find("level=INFO msg=uno\n"), std::string::npos);

  testing::CapturedLog debug(LogLevel::Debug);
  debug.logger().Debug("peticion HTTP", {{"path", "/healthz"}});
  EXPECT_NE(debug.text().find("level=DEBUG msg=\"peticion HTTP\" path=/healthz\n"),
            std::string::npos);
}

// Flushes, then rewinds, so the read starts at the beginning of what the logger wrote.
std::string readAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string content;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  return content;
}

// Eight threads each write 40 lines of more than 5000 bytes to two outputs at once. The inner
// block ends the Logger before the files are read.
TEST(Logger, ConcurrentWritersProduceWholeLinesInOneOrderOnEveryOutput) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  std::FILE* first = std::tmpfile();
  std::FILE* second = std::tmpfile();
  {
    Logger logger({first, second});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        std::string filler(5000, char('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logger.Info("linea de prueba", {{"writer", t}, {"n", i}, {"filler", filler}});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  std::string text = readAll(first);
  // Byte-equal outputs mean each line went to both files whole and in the same order.
  EXPECT_TRUE(text == readAll(second)) << "the outputs differ in their lines or their order";
  std::fclose(first);
  std::fclose(second);

  const std::regex head(R"(time=\S+ level=INFO msg="linea de prueba" writer=(\d) n=(\d+))");
  std::istringstream lines(text);
  // A missing writer starts at 0 through map's default value.
  std::map<int, int> next;  // per writer, the number of its next line
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::size_t split = line.find(" filler=");
    ASSERT_NE(split, std::string::npos) << line.substr(0, 120);
    std::smatch m;
    std::string prefix = line.substr(0, split);
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << prefix;
    int writer = std::stoi(m[1]);
    // The filler must be one writer's letter, 5000 times, with no bytes from other lines mixed in.
    EXPECT_EQ(line.substr(split + 8), std::string(5000, char('a' + writer)));
    // Each writer's lines must appear in the order it wrote them.
    EXPECT_EQ(std::stoi(m[2]), next[writer]++);
    ++count;
  }
  // 8 × 40 = 320 lines, none lost or split.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace parking
