#pragma once

namespace tarnvale::core::utils {

// A model that loads and saves itself through the configuration store.
class IConfigurationModel {
public:
    virtual void loadFromConfig() = 0;
    virtual void saveToConfig() = 0;
    virtual void reset() = 0;

protected:
    ~IConfigurationModel() = default;
};

}  // namespace tarnvale::core::utils
