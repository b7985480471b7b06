#include "speech/mbrola_library.h"

// Built before the entry routine runs, so that the library is loaded and its entries resolved
// before anything can speak. Kept in a file of its own: only programs that use it load the library.
MbrolaLibrary mbrolaLibrary(platform::sharedLibraryFile("mbrola").c_str());
