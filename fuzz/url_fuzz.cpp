// Feeds arbitrary bytes to the URL parser, alone and against a base URL. Beyond not crashing, a
// URL that parses must read back from its own serialization unchanged: the same href and the
// same components.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <velmora/url/url.hpp>

namespace {

namespace url = velmora::url;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_round_trip(const url::Url& first) {
  const auto second = url::parse(first.href());
  require(second.has_value());
  require(second->href() == first.href());
  require(second->protocol() == first.protocol());
  require(second->username() == first.username());
  require(second->password() == first.password());
  require(second->host() == first.host());
  require(second->port() == first.port());
  require(second->pathname() == first.pathname());
  require(second->search() == first.search());
  require(second->hash() == first.hash());
  require(second->host_kind() == first.host_kind());
  require(second->has_opaque_path() == first.has_opaque_path());
  // The parts are slices of the serialization, in order.
  require(first.href().starts_with(first.protocol()));
  require(first.href().ends_with(first.hash()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto alone = url::parse(input)) {
    check_round_trip(*alone);
    (void)alone->origin();
  }
  static const auto special_base = url::parse("https://catalog.example:8443/audio/list?x#y");
  static const auto file_base = url::parse("file:///C:/music/list");
  static const auto other_base = url::parse("sc://host/a/b");
  for (const auto* base : {&special_base, &file_base, &other_base}) {
    if (const auto resolved = url::parse(input, **base)) {
      check_round_trip(*resolved);
      (void)url::same_origin(*resolved, **base);
    }
  }
  return 0;
}
