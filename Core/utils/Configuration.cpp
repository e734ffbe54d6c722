/*
 * Keeps the client's settings as key/value pairs in an XML file and rewrites the file after each
 * change. setConfigurationFileDir() names the file and loads it into a QDomDocument. A missing,
 * unparsable or differently versioned file is replaced in memory by a default skeleton.
 * getValueByKey and setValueByKey work on "add" elements under appSettings, and each setter goes
 * through setValueByKey, which saves at once through saveDomToXml() and serialize(). The typed
 * accessors turn "yes"/"no" strings and numbers into values and derive the upload chunk size from
 * a connection type.
 */
#include "utils/Configuration.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QXmlStreamWriter>

namespace tarnvale::core::utils {

const QString Configuration::CONFIG_FILE_NAME = QStringLiteral("tarnvale.config");
const QString Configuration::ROOT_ELEMENT_NAME = QStringLiteral("config");
const QString Configuration::VERSION_ATTRIBUTE = QStringLiteral("version");
const QString Configuration::CURRENT_VERSION = QStringLiteral("1.0");
const QString Configuration::APPSETTINGS_ELEMENT_NAME = QStringLiteral("appSettings");
const QString Configuration::SETTING_ELEMENT_NAME = QStringLiteral("add");
const QString Configuration::KEY_ATTRIBUTE = QStringLiteral("key");
const QString Configuration::VALUE_ATTRIBUTE = QStringLiteral("value");
const QString Configuration::YES_KEY = QStringLiteral("yes");
const QString Configuration::NO_KEY = QStringLiteral("no");
const QString Configuration::EMPTY = QStringLiteral("");
const QString Configuration::CACHE_DIRECTORY_KEY = QStringLiteral("cache.directory");
const QString Configuration::CONNECTION_TYPE_KEY = QStringLiteral("uploading.max_chunk_size");
const QString Configuration::IS_SPEED_AUTODETECTED_KEY = QStringLiteral("uploading.autodetect.on");
const QString Configuration::PARALLEL_CHUNKS_KEY = QStringLiteral("uploading.parallel_chunks");
const QString Configuration::SPEED_VALUE_KEY = QStringLiteral("uploading.autodetect.speed");
const QString Configuration::IS_CONFIGURED_KEY = QStringLiteral("tarnvale.configured");
const QString Configuration::USER_NAME_KEY = QStringLiteral("tarnvale.userinfo");
const QString Configuration::PLAN_NAME_KEY = QStringLiteral("tarnvale.planname");
const QString Configuration::STORAGE_INFO_KEY = QStringLiteral("tarnvale.storageinfo");
const QString Configuration::TRUSTED_CERTIFICATE_KEY =
    QStringLiteral("connection.trusted_certificate");
const QString Configuration::WEB_SITE_HOST_KEY = QStringLiteral("website.host");
const QString Configuration::EMAIL_KEY = QStringLiteral("loginform.email");
const QString Configuration::PASSWORD_KEY = QStringLiteral("loginform.password");
const QString Configuration::DOMAIN_KEY = QStringLiteral("loginform.domain");
const QString Configuration::USING_STORE_KEY = QStringLiteral("loginform.usingstore");
const QString Configuration::AUTOLOGIN_KEY = QStringLiteral("loginform.autologin");
const QString Configuration::STYLE_NAME_KEY = QStringLiteral("preferences.stylename");

// Until setConfigurationFileDir() is called, the file name is relative and resolves against the
// process's working directory, and no document is loaded.
Configuration::Configuration() : filename_(CONFIG_FILE_NAME) {}

Configuration::~Configuration() = default;

void Configuration::setConfigurationFileDir(const QString& dir_path)
{
    filename_ = dir_path + QLatin1Char('/') + CONFIG_FILE_NAME;
    // Reloading replaces whatever document the previous file produced.
    loadDomFromXml();
}

void Configuration::loadDomFromXml()
{
    QFile file(filename_);
    if (!file.open(QIODevice::ReadOnly)) {
        createDefaultDom();
        return;
    }
    if (!createDomFromXML(&file)) {
        createDefaultDom();
    }
    file.close();
}

bool Configuration::createDomFromXML(QIODevice* device)
{
    // The parsed document is built separately and moved into domDocument_ only after the root
    // check passes, so a rejected file never replaces the current document.
    auto document = std::make_unique<QDomDocument>();
    if (!document->setContent(device)) {
        return false;
    }
    const QDomElement root = document->documentElement();
    // The root must be named "config" and carry version "1.0" exactly. Any other file is treated
    // like a missing one, and the next setValueByKey writes the default skeleton, plus the new
    // key, over it.
    if (root.tagName() != ROOT_ELEMENT_NAME || !root.hasAttribute(VERSION_ATTRIBUTE) ||
        root.attribute(VERSION_ATTRIBUTE) != CURRENT_VERSION) {
        return false;
    }
    domDocument_ = std::move(document);
    return true;
}

void Configuration::createDefaultDom()
{
    // The skeleton holds appSettings, connection and profiles elements under the versioned root.
    domDocument_ = std::make_unique<QDomDocument>();
    QDomElement root = domDocument_->createElement(ROOT_ELEMENT_NAME);
    root.setAttribute(VERSION_ATTRIBUTE, CURRENT_VERSION);
    domDocument_->appendChild(root);
    root.appendChild(domDocument_->createElement(APPSETTINGS_ELEMENT_NAME));
    root.appendChild(domDocument_->createElement(QStringLiteral("connection")));
    root.appendChild(domDocument_->createElement(QStringLiteral("profiles")));
}

void Configuration::saveDomToXml()
{
    // Write a temporary file and rename it over the old one, so a crash or a full disk
    // never leaves a truncated configuration behind. The file holds the password, so only
    // its owner may read it.
    QSaveFile file(filename_);
    // Cleared before anything can fail, so the early return after a failed open leaves it false.
    last_save_ok_ = false;
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = serialize(*domDocument_);
    // A short write (a full disk) must not reach the rename: commit() alone doesn't notice.
    if (file.write(text) != text.size() || !file.flush()) {
        // cancelWriting() makes the following commit() discard the temporary file and return
        // false, so last_save_ok_ reports the failure and the previous file stays as it was.
        file.cancelWriting();
    }
    last_save_ok_ = file.commit();
}

namespace {

// The DOM keeps attributes in a hash, so their order would change from run to run. Settings
// are written "key" first, then "value"; other attributes follow in name order.
QStringList orderedAttributeNames(const QDomNamedNodeMap& attributes)
{
    // Example: an element with attributes value, b, key and a is written as key, value, a, b;
    // "version" leads on the root element.
    static const QStringList leading = {QStringLiteral("key"), QStringLiteral("value"),
                                        QStringLiteral("version")};
    QStringList rest;
    for (int i = 0; i < attributes.count(); ++i) {
        const QString name = attributes.item(i).nodeName();
        if (!leading.contains(name)) {
            rest.append(name);
        }
    }
    rest.sort();
    QStringList names;
    for (const QString& name : leading) {
        if (attributes.contains(name)) {
            names.append(name);
        }
    }
    return names + rest;
}

void writeNode(QXmlStreamWriter& writer, const QDomNode& node)
{
    if (node.isElement()) {
        const QDomElement element = node.toElement();
        // An element without children is written self-closed, e.g. <add key="k" value="v"/>.
        if (element.hasChildNodes()) {
            writer.writeStartElement(element.tagName());
        } else {
            writer.writeEmptyElement(element.tagName());
        }
        const QDomNamedNodeMap attributes = element.attributes();
        for (const QString& name : orderedAttributeNames(attributes)) {
            writer.writeAttribute(name, attributes.namedItem(name).nodeValue());
        }
        if (element.hasChildNodes()) {
            for (QDomNode child = element.firstChild(); !child.isNull();
                 child = child.nextSibling()) {
                writeNode(writer, child);
            }
            writer.writeEndElement();
        }
    } else if (node.isCDATASection()) {
        writer.writeCDATA(node.nodeValue());
    } else if (node.isText()) {
        writer.writeCharacters(node.nodeValue());
    } else if (node.isComment()) {
        writer.writeComment(node.nodeValue());
    } else if (node.isProcessingInstruction()) {
        const QDomProcessingInstruction instruction = node.toProcessingInstruction();
        writer.writeProcessingInstruction(instruction.target(), instruction.data());
    }
}

}  // namespace

QByteArray Configuration::serialize(const QDomDocument& document)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    // Nested elements are indented by four spaces per level.
    writer.setAutoFormattingIndent(4);
    for (QDomNode child = document.firstChild(); !child.isNull(); child = child.nextSibling()) {
        writeNode(writer, child);
    }
    // Leading line breaks are removed so the text begins with its first node, and a final line
    // break is added when missing.
    while (text.startsWith('\n')) {
        text.remove(0, 1);
    }
    if (!text.endsWith('\n')) {
        text.append('\n');
    }
    return text;
}

QDomElement Configuration::findElementByKey(const QString& key)
{
    if (!domDocument_) {
        return {};
    }
    const QDomElement settings =
        domDocument_->documentElement().firstChildElement(APPSETTINGS_ELEMENT_NAME);
    // The first "add" with a matching key wins, so a later duplicate is never read or changed.
    // Without an appSettings section the loop finds nothing and a null element is returned.
    for (QDomElement element = settings.firstChildElement(SETTING_ELEMENT_NAME);
         !element.isNull(); element = element.nextSiblingElement(SETTING_ELEMENT_NAME)) {
        if (element.attribute(KEY_ATTRIBUTE) == key) {
            return element;
        }
    }
    return {};
}

void Configuration::addDomElement(const QString& key, const QString& value)
{
    QDomElement settings =
        domDocument_->documentElement().firstChildElement(APPSETTINGS_ELEMENT_NAME);
    if (settings.isNull()) {
        return;  // a file without the settings section keeps no new values
    }
    QDomElement element = domDocument_->createElement(SETTING_ELEMENT_NAME);
    element.setAttribute(KEY_ATTRIBUTE, key);
    element.setAttribute(VALUE_ATTRIBUTE, value);
    settings.appendChild(element);
}

QString Configuration::getValueByKey(const QString& key)
{
    const QDomElement element = findElementByKey(key);
    // A missing key and an element without a value attribute both read as an empty string.
    if (element.isNull()) {
        return EMPTY;
    }
    return element.attribute(VALUE_ATTRIBUTE);
}

void Configuration::setValueByKey(const QString& key, const QString& value)
{
    // Lets setValueByKey work before any file was loaded, since findElementByKey and addDomElement
    // need a document.
    if (!domDocument_) {
        createDefaultDom();
    }
    QDomElement element = findElementByKey(key);
    if (element.isNull()) {
        addDomElement(key, value);
    } else {
        element.setAttribute(VALUE_ATTRIBUTE, value);
    }
    // The whole file is rewritten on each call, even when the value did not change or a new key
    // could not be added.
    saveDomToXml();
}

void Configuration::refresh()
{
    // Dropping the document first forces a fresh read; if the read fails, the defaults take its
    // place.
    domDocument_.reset();
    loadDomFromXml();
}

// Only the exact string "yes" counts as true, so a missing key reads as false.
bool Configuration::isConfigured() { return getValueByKey(IS_CONFIGURED_KEY) == YES_KEY; }

void Configuration::setConfigured(bool configured)
{
    setValueByKey(IS_CONFIGURED_KEY, configured ? YES_KEY : NO_KEY);
}

bool Configuration::isSpeedAutodetected()
{
    return getValueByKey(IS_SPEED_AUTODETECTED_KEY) == YES_KEY;
}

void Configuration::setSpeedAutodetected(bool autodetected)
{
    setValueByKey(IS_SPEED_AUTODETECTED_KEY, autodetected ? YES_KEY : NO_KEY);
}

qint64 Configuration::getSpeedValue()
{
    const QString value = getValueByKey(SPEED_VALUE_KEY);
    if (value.isEmpty()) {
        return 0;
    }
    // The stored number counts 1024-byte units, and an empty or non-numeric value gives 0.
    // Example: "150" gives 153600.
    return value.toLongLong() * 1024;
}

void Configuration::setSpeedValue(qint64 value)
{
    setValueByKey(SPEED_VALUE_KEY, QString::number(value));
    // With autodetection on, the connection type is recomputed from the new speed and stored too,
    // so the file is written twice.
    updateconnectionType();
}

int Configuration::getConnectionType()
{
    // Reading can write the file: with autodetection on, the type derived from the speed is stored
    // before it is read back. A missing or non-numeric value reads as 0.
    updateconnectionType();
    return getValueByKey(CONNECTION_TYPE_KEY).toInt();
}

void Configuration::setConnectionType(int type)
{
    setValueByKey(CONNECTION_TYPE_KEY, QString::number(type));
}

// Example: speed "150" with autodetection on gives 153600 bytes, connection type 1 and a
// 2097152-byte (2 MiB) chunk.
qint64 Configuration::getMaxChunkSize() { return chunkSizeForConnectionType(getConnectionType()); }

int Configuration::getParallelChunks()
{
    // A positive override takes precedence over the file and is clamped to 1..MAX_PARALLEL_CHUNKS;
    // zero or less leaves the file in charge.
    if (parallel_chunks_override_ > 0) {
        return qBound(1, parallel_chunks_override_, MAX_PARALLEL_CHUNKS);
    }
    bool ok = false;
    const int count = getValueByKey(PARALLEL_CHUNKS_KEY).trimmed().toInt(&ok);
    // A value that does not parse gives 1; "0" or a negative number is raised to 1.
    return ok ? qBound(1, count, MAX_PARALLEL_CHUNKS) : 1;
}

void Configuration::setParallelChunks(int count)
{
    // Clamped before storing, so the file never holds a count outside the range.
    setValueByKey(PARALLEL_CHUNKS_KEY, QString::number(qBound(1, count, MAX_PARALLEL_CHUNKS)));
}

qint64 Configuration::chunkSizeForConnectionType(int type)
{
    // Types 0 to 4 map to 1, 2, 4, 6 and 10 MiB; any other value, negative ones included, gets 400
    // KiB.
    switch (type) {
        case 0:
            return 1048576;
        case 1:
            return 2097152;
        case 2:
            return 4194304;
        case 3:
            return 6291456;
        case 4:
            return 10485760;
        default:
            return 409600;
    }
}

int Configuration::connectionTypeForSpeed(qint64 speed)
{
    // Speeds in bytes per second: up to 100 KiB is type 0, up to 200 KiB type 1, up to 400 KiB
    // type 2, up to 800 KiB type 3, and anything faster type 4. A speed of 0 falls into type 0.
    if (speed <= 102400) {
        return 0;
    }
    if (speed <= 204800) {
        return 1;
    }
    if (speed <= 409600) {
        return 2;
    }
    if (speed <= 819200) {
        return 3;
    }
    return 4;
}

void Configuration::updateconnectionType()
{
    // With autodetection off, the stored type is left as it was set.
    if (!isSpeedAutodetected()) {
        return;
    }
    setConnectionType(connectionTypeForSpeed(getSpeedValue()));
}

QString Configuration::getUserName() { return getValueByKey(USER_NAME_KEY); }
void Configuration::setUserName(const QString& name) { setValueByKey(USER_NAME_KEY, name); }
QString Configuration::getPlanName() { return getValueByKey(PLAN_NAME_KEY); }
void Configuration::setPlanName(const QString& name) { setValueByKey(PLAN_NAME_KEY, name); }
QString Configuration::getStorageInfo() { return getValueByKey(STORAGE_INFO_KEY); }
void Configuration::setStorageInfo(const QString& info) { setValueByKey(STORAGE_INFO_KEY, info); }
QString Configuration::getCacheDirectory() { return getValueByKey(CACHE_DIRECTORY_KEY); }
void Configuration::setCacheDirectory(const QString& dir) { setValueByKey(CACHE_DIRECTORY_KEY, dir); }
// Only the cache directory gets a default, and storing it writes the file like any other setter.
void Configuration::setupDefaultOptions() { setCacheDirectory(QStringLiteral("./cache")); }

QString Configuration::getTrustedCertificate() { return getValueByKey(TRUSTED_CERTIFICATE_KEY); }

// The fingerprint is stored as given, without any check of its form.
void Configuration::setTrustedCertificate(const QString& fingerprint)
{
    setValueByKey(TRUSTED_CERTIFICATE_KEY, fingerprint);
}

}  // namespace tarnvale::core::utils
