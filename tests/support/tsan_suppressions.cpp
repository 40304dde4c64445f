// Reports ThreadSanitizer is told to let be:
// - libpulse makes some of its mutexes lazily and publishes them with its own atomics, compiled
//   outside ThreadSanitizer's sight, so the first lock on the main loop's thread looks like a race
//   with the allocation.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
