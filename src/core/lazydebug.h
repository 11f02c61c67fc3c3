#ifndef ORB_CORE_LAZYDEBUG_H
#define ORB_CORE_LAZYDEBUG_H

#include <QDebug>
#include <QLoggingCategory>

// qDebug for lines built in loops over many files: the line is formatted only while the
// default category passes debug messages (qDebug itself formats first and asks afterwards).
// Used like qDebug: ORB_LAZY_DEBUG() << ...; or ORB_LAZY_DEBUG("format", ...);
#define ORB_LAZY_DEBUG                                                                             \
    for (bool orbDebugOn = QLoggingCategory::defaultCategory()->isDebugEnabled(); orbDebugOn;      \
         orbDebugOn = false)                                                                       \
    qDebug

#endif // ORB_CORE_LAZYDEBUG_H
