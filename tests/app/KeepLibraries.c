/* Preloaded into the receiver by the sanitizer runs of the end-to-end tests:
 * dlclose leaves every library loaded. SDL unloads the X11, sound and GL
 * libraries it opened when it quits; what they still held would then be
 * reported by LeakSanitizer from an "unknown module" that no suppression can
 * name. Kept loaded, those blocks carry their library's name and the
 * suppressions in lsan.supp apply, while leaks of the receiver's own code
 * are still reported. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
