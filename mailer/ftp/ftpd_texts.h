// The FTP server's texts: its messages (section 3 of tav.dat) and its replies (section 4), each text
// the language file lacks taken from the program's own copy of lang/, so that every reply carries
// its code even with a tav.dat made without those sections.
#pragma once

#include "core/lang/lang.h"

// Sections 3 and 4 as compiled from lang/ when the program was built.
extern const LangBuiltin ftpd_builtin_texts[];

// Reads both sections again (after lang_set_home named another tav.dat). The texts handed out before
// stay valid.
void ftpd_texts_reload();
