#include "models/AbstractSelectedEntryModel.h"

namespace tarnvale::ui::models {

AbstractSelectedEntryModel::AbstractSelectedEntryModel(const QString& name, QObject* parent)
    : QObject(parent), entry_name(name), entry_path(name) {}

AbstractSelectedEntryModel::~AbstractSelectedEntryModel() = default;

QString AbstractSelectedEntryModel::getAlias() const {
    QString alias = entry_name.mid(entry_name.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = alias.lastIndexOf(QLatin1Char('.'));
    // Without any ".", the whole remainder is dropped ("drop the last '.' and what follows"
    // with the dot taken as lying before the start).
    return dot >= 0 ? alias.left(dot) : QString();
}

}  // namespace tarnvale::ui::models
