// A small HTTPS catalog service: serves a folder as the song catalog.
//
//   velmora-catalog-server --root DIR --cert FILE --key FILE [--port 8443] [--bind 127.0.0.1]
//   velmora-catalog-server --redirect-to BASE_URL --cert FILE --key FILE [--port N] [--bind ADDR]
//   velmora-catalog-server --fault MODE --cert FILE --key FILE [--port N] [--bind ADDR]
//
// It prints "Serving N songs at https://localhost:PORT" once it listens (port 0: any free port).
// With --redirect-to it serves no catalog: it answers every GET with 302 Found to the same path
// under BASE_URL and prints "Redirecting https://localhost:PORT to BASE_URL"; a test of where a
// client follows a catalog that moved needs nothing more.
// With --fault it serves a catalog broken in one way, for tests of a client facing a broken or
// hostile server (faults.hpp): MODE is endless-body, huge-length, gzip-bomb, bad-reason,
// high-sample-rate, many-channels or zero-array-catalog.
//
// DIR holds catalog.tsv (one song a line: id, title, artist, category, seconds, file) and the
// audio files under songs/. GET /api/songs lists the songs in manifest order; GET /audio/FILE
// returns one song's file. Only the files the manifest names are served.

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>
#include <velmora/text/json.hpp>

#include "faults.hpp"

namespace {

struct Song {
  std::string id;
  std::string title;
  std::string artist;
  std::string category;
  std::string seconds;
  std::string file;
};

std::vector<Song> read_manifest(const std::string& path) {
  std::vector<Song> songs;
  std::ifstream in{path};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream stream{line};
    std::string field;
    while (std::getline(stream, field, '\t')) {
      fields.push_back(field);
    }
    if (fields.size() == 6) {
      songs.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
  }
  return songs;
}

std::string catalog_document(const std::vector<Song>& songs) {
  std::string json = "{\"data\":[";
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const auto& song = songs[i];
    json += i == 0 ? "" : ",";
    json += "{\"id\":" + song.id + ",\"title\":" + velmora::text::json_string(song.title) +
            ",\"artist\":" + velmora::text::json_string(song.artist) +
            ",\"category\":" + velmora::text::json_string(song.category) +
            ",\"duration\":" + song.seconds +
            ",\"file_url\":" + velmora::text::json_string("/audio/" + song.file) + "}";
  }
  return json + "]}";
}

std::string media_type(const std::string& file) {
  static const std::map<std::string, std::string> TYPES{{".mp3", "audio/mpeg"},
                                                        {".ogg", "audio/ogg"},
                                                        {".flac", "audio/flac"},
                                                        {".wav", "audio/wav"}};
  const auto dot = file.rfind('.');
  const auto found = dot == std::string::npos ? TYPES.end() : TYPES.find(file.substr(dot));
  return found == TYPES.end() ? "application/octet-stream" : found->second;
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in{path, std::ios::binary};
  ok = static_cast<bool>(in);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

httplib::SSLServer* running = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string cert;
  std::string key;
  std::string redirect_to;
  std::string fault;
  std::string bind = "127.0.0.1";
  int port = 8443;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--root") {
      root = value;
    } else if (option == "--cert") {
      cert = value;
    } else if (option == "--key") {
      key = value;
    } else if (option == "--redirect-to") {
      redirect_to = value;
    } else if (option == "--fault") {
      fault = value;
    } else if (option == "--bind") {
      bind = value;
    } else if (option == "--port") {
      port = std::stoi(value);
    }
  }
  const int modes = static_cast<int>(!root.empty()) + static_cast<int>(!redirect_to.empty()) +
                    static_cast<int>(!fault.empty());
  const auto broken = velmora::catalog_server::fault_named(fault);
  if (modes != 1 || cert.empty() || key.empty() || (!fault.empty() && !broken)) {
    std::fprintf(stderr,
                 "usage: %s (--root DIR | --redirect-to BASE_URL | --fault MODE) --cert FILE"
                 " --key FILE [--port N] [--bind ADDR]\n",
                 argv[0]);
    return 2;
  }
  if (broken) {
    return velmora::catalog_server::serve_fault(*broken, fault, cert, key, bind, port);
  }

  std::vector<Song> songs;
  if (redirect_to.empty()) {
    songs = read_manifest(root + "/catalog.tsv");
    if (songs.empty()) {
      std::fprintf(stderr, "no songs in %s/catalog.tsv\n", root.c_str());
      return 1;
    }
  }
  const std::string document = catalog_document(songs);
  std::map<std::string, std::string> files;
  for (const auto& song : songs) {
    files["/audio/" + song.file] = root + "/songs/" + song.file;
  }

  httplib::SSLServer server{cert.c_str(), key.c_str()};
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot use the certificate %s and key %s\n", cert.c_str(), key.c_str());
    return 1;
  }
  if (!redirect_to.empty()) {
    server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(redirect_to + request.path, 302);
    });
  } else {
    server.Get("/api/songs", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(document, "application/json");
    });
    server.Get("/audio/.*", [&](const httplib::Request& request, httplib::Response& response) {
      const auto found = files.find(request.path);
      bool ok = false;
      if (found != files.end()) {
        response.set_content(read_file(found->second, ok), media_type(found->second));
      }
      if (!ok) {
        response.status = 404;
        response.set_content("no such song", "text/plain");
      }
    });
  }

  // httplib's default adds SO_REUSEPORT, with which a second server of the same user shares a
  // taken port in silence; a port in use must be an error.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  running = &server;
  std::signal(SIGINT, [](int) { running->stop(); });
  std::signal(SIGTERM, [](int) { running->stop(); });
  // Port 0 picks a free port; the line below tells which.
  const int wanted = port;
  errno = 0;
  port = port == 0 ? server.bind_to_any_port(bind.c_str())
                   : (server.bind_to_port(bind.c_str(), port) ? port : -1);
  if (port <= 0) {
    // bind() left its reason in errno ("Address already in use" when another program has the port).
    const int reason = errno;
    std::fprintf(stderr, "cannot listen on %s port %d: %s\n", bind.c_str(), wanted,
                 reason != 0 ? std::generic_category().message(reason).c_str() : "unknown reason");
    return 1;
  }
  if (redirect_to.empty()) {
    std::printf("Serving %zu songs at https://localhost:%d\n", songs.size(), port);
  } else {
    std::printf("Redirecting https://localhost:%d to %s\n", port, redirect_to.c_str());
  }
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
