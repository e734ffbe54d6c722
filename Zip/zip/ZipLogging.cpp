/*
 * Defines the category under which the archive writer's debug messages are logged.
 */
#include "zip/ZipLogging.h"

Q_LOGGING_CATEGORY(lcTarnvaleZip, "tarnvale.zip")
