/*
 * Maps the POSIX locale to a Windows language id and then to a loaded language name. The
 * environment variables are read in their standard order of precedence. The locale is stripped of
 * its codeset and modifier and looked up whole, then by its language alone. The id then goes to a
 * fixed list of preferred names, then to the language table's own id map, then to English.
 */
#include "system_language.h"

#include <QStringList>
#include <cstdlib>
#include <initializer_list>

#include "language_table.h"

namespace pellago {

namespace {

struct LocaleId {
    const char* m_szLocale;  // language, or language_TERRITORY
    int m_nId;
};

// Territory rows first; a bare language row is the fallback for it.
constexpr LocaleId kLocaleIds[] = {
    {"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_MO", 5124}, {"zh", 2052},
    {"es_ES", 3082}, {"es_MX", 2058}, {"es_GT", 4106}, {"es_CR", 5130}, {"es_PA", 6154}, {"es_DO", 7178},
    {"es_VE", 8202}, {"es_CO", 9226}, {"es_PE", 10250}, {"es_AR", 11274}, {"es_EC", 12298}, {"es_CL", 13322},
    {"es_UY", 14346}, {"es_PY", 15370}, {"es_BO", 16394}, {"es_SV", 17418}, {"es_HN", 18442}, {"es_NI", 19466},
    {"es_PR", 20490}, {"es_US", 21514}, {"es", 3082},
    {"pt_BR", 1046}, {"pt_PT", 2070}, {"pt", 2070},
    {"ru", 1049}, {"pl", 1045}, {"ja", 1041},
    {"de_AT", 3079}, {"de_CH", 2055}, {"de_LU", 4103}, {"de_LI", 5127}, {"de", 1031},
    {"ko", 1042},
    {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"fr_LU", 5132}, {"fr", 1036},
    {"sr", 7194},
    {"nl_BE", 2067}, {"nl", 1043},
    {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en", 1033},
    {"it", 1040}, {"tr", 1055}, {"uk", 1058}, {"cs", 1029}, {"sv", 1053},
};

struct Candidate {
    // Every id that selects this name; several territory ids can share one.
    std::initializer_list<int> m_ids;
    const char16_t* m_szName;
};

const Candidate kCandidates[] = {
    {{2052, 4100}, u"简体中文"}, {{1028, 3076}, u"繁體中文"}, {{1046, 2070}, u"Português"},
    {{1049}, u"Русский"},       {{1045}, u"Polski"},        {{1041}, u"日本語"},
    {{1031}, u"Deutsch"},       {{1042}, u"한국의"},        {{1036}, u"Française"},
    {{7194}, u"Srpski"},        {{2067, 1043}, u"Dutch"},
};

}  // namespace

QString MessagesLocaleFromEnvironment() {
    // An empty value counts as unset: with LC_ALL empty and LANG=de_DE.UTF-8, the result is
    // de_DE.UTF-8.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return QString::fromLocal8Bit(value);
    }
    return {};
}

int WindowsLanguageIdForLocale(const QString& locale) {
    // language[_TERRITORY][.codeset][@modifier]
    QString name = locale.section(u'.', 0, 0).section(u'@', 0, 0);
    QString language = name.section(u'_', 0, 0);
    // The exact row is tried first, then the bare language: de_DE has no row, so it falls back to
    // de, 1031. A locale with no underscore tries the same key twice, and "C" matches nothing and
    // gives 0.
    for (const QString& key : {name, language}) {
        for (const LocaleId& row : kLocaleIds)
            if (key == QLatin1String(row.m_szLocale)) return row.m_nId;
    }
    return 0;
}

QString LanguageForSystemId(const LanguageTable& table, int id) {
    // Spanish in any territory: the primary language in the low 10 bits is 10.
    if ((id & 0x3FF) == 10 && table.HasLanguage(u"Español"_qs)) return u"Español"_qs;
    for (const Candidate& candidate : kCandidates) {
        QString name = QString::fromUtf16(candidate.m_szName);
        for (int candidateId : candidate.m_ids)
            if (candidateId == id && table.HasLanguage(name)) return name;
    }
    // Ids with no candidate, or whose candidate is not loaded, and 0 from an unknown locale all
    // reach the table's id map.
    QString mapped = table.GetLanguageForId(id);
    return mapped.isEmpty() ? LanguageTable::kEnglish : mapped;
}

}  // namespace pellago
