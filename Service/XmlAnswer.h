#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::service {

// A small element tree for API answers; texts are escaped when written.
class XmlNode {
public:
    explicit XmlNode(std::string name, std::string text = {});
    XmlNode& add(const std::string& name, const std::string& text);
    XmlNode& add(const std::string& name, const char* text);
    XmlNode& addInt(const std::string& name, int64_t number);
    XmlNode& add(XmlNode child);

    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    const std::vector<XmlNode>& children() const { return children_; }

private:
    std::string name_;
    std::string text_;
    std::vector<XmlNode> children_;
};

// The envelope every API answer has: a root "response" with "status" (1 on success) and either
// "data" (plus any sibling elements a call needs) or "errors" with "Tarnvale_Api_Error" items.
class XmlAnswer {
public:
    static std::string success(const XmlNode& data, const std::vector<XmlNode>& siblings = {});
    static std::string error(int code, const std::string& message);
};

}  // namespace tarnvale::service
