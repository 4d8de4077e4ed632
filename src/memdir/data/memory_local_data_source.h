#pragma once
// The memory store over the file system: the only code that reads and writes memory folders as
// a whole. Scans read at most the first 30 lines of each note; every change is followed by a
// rebuild of the folder's index, which lists the notes that apply to this machine.
#include <QString>

#include <functional>
#include <optional>

#include "memdir/domain/device_identity.h"
#include "memdir/domain/memory_repository.h"

namespace tl {

class MemoryLocalDataSource : public MemoryRepository {
public:
    using DeviceGetter = std::function<std::optional<DeviceIdentity>()>;
    /// `projectId` empty: the sandbox project. `device` unset: the process-wide current device.
    MemoryLocalDataSource(QString userId, QString projectId, DeviceGetter device = {});

    const QString &userId() const { return _userId; }
    const QString &projectId() const { return _projectId; }

    QList<MemoryHeader> scanHeaders(MemoryScope scope) override;
    std::optional<MemoryEntry> read(MemoryScope scope, const QString &slug) override;
    void write(const MemoryEntry &entry) override;
    void remove(MemoryScope scope, const QString &slug) override;
    void rebuildIndex(MemoryScope scope) override;
    std::optional<QString> readIndex(MemoryScope scope) override;
    QString notePath(MemoryScope scope, const QString &slug) const override;

private:
    /// At most the first 30 lines of a UTF-8 file, each followed by LF (LF, CR LF and CR all end
    /// a line); none when the file cannot be read or is not valid UTF-8.
    static std::optional<QString> _readFrontmatterLines(const QString &path);

    QString _userId;
    QString _projectId;
    DeviceGetter _device;
};

}  // namespace tl
