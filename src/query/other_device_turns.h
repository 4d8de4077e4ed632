#pragma once
// One conversation written from two devices: each device answers what was asked on it.
#include <QSet>
#include <QString>

#include "types/message.h"

namespace tl {

/// The messages of turns another device still answers: a prompt that device asked, with what
/// its turn has written so far, while no final answer has come and that device has asked
/// nothing after it. They stay in the conversation and on screen, but this device's model does
/// not see them, so that it does not answer them a second time. Prompts that name no device
/// (written before devices were recorded) count as this device's own.
QSet<QString> otherDevicesOpenTurns(const MessageList &messages, const QString &thisDevice);

}  // namespace tl
