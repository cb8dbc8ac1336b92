// Descriptors 0, 1 and 2 held open for the whole run.
#pragma once

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null, so that
// no file the installer opens later (the cache lock, a downloaded zip) takes
// the place of a standard stream and receives the messages meant for it.
// Where /dev/null cannot be opened, the free descriptor is given "/" opened
// read-only, which nothing can be written to. Never fails: a descriptor that
// cannot be filled at all stays closed and the run goes on. Call first in
// main, before anything is opened.
void open_standard_descriptors();
