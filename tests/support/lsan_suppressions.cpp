// Leaks inside system libraries that LeakSanitizer is told to let be:
// - libsndfile 1.2.0 leaks libvorbis's stream info when it gives up on a damaged Ogg file;
// - libpulse keeps a small allocation of SDL's PulseAudio connection after the audio subsystem
//   has shut down (88 bytes, from pa_xmalloc).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\nleak:libpulse.so\n";
}
