#pragma once
// The general error of installing, updating and uninstalling plugins: a failure with an
// English text that the callers show as it stands (format errors stay PluginFormatError).
#include "utils/errors.h"

namespace tl {

class PluginInstallError : public TlError {
public:
    using TlError::TlError;
};

/// A download answered with a status other than 200: "HTTP " + status.
class PluginHttpError : public PluginInstallError {
public:
    PluginHttpError(int status, QString url)
        : PluginInstallError(QStringLiteral("HTTP ") + QString::number(status)), _status(status), _url(std::move(url)) {}
    int status() const { return _status; }
    const QString &url() const { return _url; }

private:
    int _status;
    QString _url;
};

}  // namespace tl
