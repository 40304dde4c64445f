// libsndfile 1.2.0 leaks libvorbis's stream info when it gives up on a damaged Ogg file (the
// truncated fixture). The leak is the library's, not ours: LeakSanitizer is told to let it be.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\n";
}
