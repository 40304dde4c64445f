// Leaks inside system libraries that LeakSanitizer is told to let be:
// - libsndfile 1.2.0 leaks libvorbis's stream info when it gives up on a damaged Ogg file;
// - libpulse keeps a small allocation of SDL's PulseAudio connection after the audio subsystem
//   has shut down (88 bytes, from pa_xmalloc);
// - SDL 2.26 keeps what its audio subsystem grew (the event watch list, device names) once it is
//   shut down and started again, as the SDL host does to reach a restarted sound server.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:vorbis_info_init\nleak:libpulse.so\nleak:libSDL2-2.0.so\n";
}
