#pragma once
// The system's language as the Windows language id the language files are
// keyed by, read from the POSIX locale.
#include <QString>

namespace pellago {

class LanguageTable;

// LC_ALL, else LC_MESSAGES, else LANG (the first one set and not empty).
QString MessagesLocaleFromEnvironment();

// "pt_BR.UTF-8" -> 1046, "de" -> 1031; 0 for "C", "POSIX" and the unknown.
int WindowsLanguageIdForLocale(const QString& locale);

// The language chosen for a system language id when the user chose none:
// the first loaded candidate of the fixed table, else the name the
// "language_id" file gives the id, else "English".
QString LanguageForSystemId(const LanguageTable& table, int id);

}  // namespace pellago
