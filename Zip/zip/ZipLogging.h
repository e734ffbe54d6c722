#pragma once

#include <QLoggingCategory>

// Debug output of the archiving component ("tarnvale.zip").
Q_DECLARE_LOGGING_CATEGORY(lcTarnvaleZip)
