#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

class QDomDocument;
class QDomElement;
class QIODevice;

namespace tarnvale::core::utils {

// Flat string settings kept in "tarnvale.config", an XML file shared with the
// configurator program:
//
//   <config version="1.0">
//       <appSettings>
//           <add key="tarnvale.configured" value="yes"/>
//       </appSettings>
//       <connection/>
//       <profiles/>
//   </config>
//
// The in-memory document is the truth between loads; every write saves all of it.
class Configuration {
public:
    static const QString CONFIG_FILE_NAME;
    static const QString ROOT_ELEMENT_NAME;
    static const QString VERSION_ATTRIBUTE;
    static const QString CURRENT_VERSION;
    static const QString APPSETTINGS_ELEMENT_NAME;
    static const QString SETTING_ELEMENT_NAME;
    static const QString KEY_ATTRIBUTE;
    static const QString VALUE_ATTRIBUTE;
    static const QString YES_KEY;
    static const QString NO_KEY;
    static const QString EMPTY;
    static const QString CACHE_DIRECTORY_KEY;
    static const QString CONNECTION_TYPE_KEY;
    static const QString IS_SPEED_AUTODETECTED_KEY;
    static const QString SPEED_VALUE_KEY;
    static const QString IS_CONFIGURED_KEY;
    static const QString USER_NAME_KEY;
    static const QString PLAN_NAME_KEY;
    static const QString STORAGE_INFO_KEY;
    // SHA-256 fingerprint (hex) of a server certificate the user chose to trust.
    static const QString TRUSTED_CERTIFICATE_KEY;
    // Host of the service's public web pages (home and pricing).
    static const QString WEB_SITE_HOST_KEY;
    static const QString EMAIL_KEY;
    static const QString PASSWORD_KEY;
    static const QString DOMAIN_KEY;
    static const QString USING_STORE_KEY;
    static const QString AUTOLOGIN_KEY;
    static const QString STYLE_NAME_KEY;
    // Chunk requests of one transfer in flight at once; absent from the file means 1. At
    // most as many as the connection pool keeps open per host.
    static const QString PARALLEL_CHUNKS_KEY;
    static constexpr int MAX_PARALLEL_CHUNKS = 4;

    Configuration();
    ~Configuration();

    void setConfigurationFileDir(const QString& dir_path);
    QString getFileName() const { return filename_; }

    QString getValueByKey(const QString& key);
    void setValueByKey(const QString& key, const QString& value);
    void refresh();

    bool isConfigured();
    void setConfigured(bool configured);

    bool isSpeedAutodetected();
    void setSpeedAutodetected(bool autodetected);
    qint64 getSpeedValue();
    void setSpeedValue(qint64 value);

    int getConnectionType();
    void setConnectionType(int type);
    qint64 getMaxChunkSize();
    // 1 unless set; a value that is no number is 1, others are kept within 1..MAX.
    int getParallelChunks();
    void setParallelChunks(int count);
    // For this process only, never saved: getParallelChunks() answers `count` (0 ends it).
    void overrideParallelChunks(int count) { parallel_chunks_override_ = count; }

    QString getUserName();
    void setUserName(const QString& name);
    QString getPlanName();
    void setPlanName(const QString& name);
    QString getStorageInfo();
    void setStorageInfo(const QString& info);

    QString getCacheDirectory();
    void setCacheDirectory(const QString& dir);
    void setupDefaultOptions();

    QString getTrustedCertificate();
    void setTrustedCertificate(const QString& fingerprint);

    // False when the last save could not replace the file (the old file is kept).
    bool lastSaveSucceeded() const { return last_save_ok_; }

    // The file's text for a document: indented by 4, attributes in a stable order.
    static QByteArray serialize(const QDomDocument& document);

    // Chunk size in bytes for a stored connection type.
    static qint64 chunkSizeForConnectionType(int type);
    // Connection type for a speed in (roughly) bytes per second.
    static int connectionTypeForSpeed(qint64 speed);

private:
    void loadDomFromXml();
    void saveDomToXml();
    bool createDomFromXML(QIODevice* device);
    void createDefaultDom();
    QDomElement findElementByKey(const QString& key);
    void addDomElement(const QString& key, const QString& value);
    void updateconnectionType();

    QString filename_;
    std::unique_ptr<QDomDocument> domDocument_;
    bool last_save_ok_ = true;
    int parallel_chunks_override_ = 0;
};

}  // namespace tarnvale::core::utils
