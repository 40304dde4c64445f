// The parser shares one thing between threads: the IDNA processor behind non-ASCII host names.
// Threads that parse such names at once must each get their own right answer.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <velmora/url/url.hpp>

namespace {

namespace url = velmora::url;

TEST(UrlThreads, ConcurrentInternationalHostsResolveIndependently) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  constexpr std::array<Case, 4> CASES{{
      {"https://faß.ExAmPlE/a", "https://xn--fa-hia.example/a"},
      {"https://你好你好/b", "https://xn--6qqa088eba/b"},
      {"https://\u2603.net/c", "https://xn--n3h.net/c"},
      {"https://Ｇｏ.com/d", "https://go.com/d"},
  }};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Case& c = CASES[(t + static_cast<std::size_t>(i)) % CASES.size()];
        const auto parsed = url::parse(c.input);
        if (!parsed || parsed->href() != c.href) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
