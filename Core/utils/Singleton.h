#pragma once

namespace tarnvale::core::utils {

// One lazily created instance per type. Instances live until the process ends.
template <typename T>
class Singleton {
public:
    static T* getInstance()
    {
        // A function-local static is initialised once, even when two threads race here.
        static T* instance = new T();
        return instance;
    }

    Singleton() = delete;
};

}  // namespace tarnvale::core::utils
