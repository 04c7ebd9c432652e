/*
 * Maps message targets and actions to fixed texts through two switches. The results are string
 * literals: they live as long as the program, are never null and must not be freed.
 */
#include "core/Message.h"

// The switch has no default, which lets a compiler with switch warnings point out a target added
// to the enum but not here. The Begin and End markers have texts too, although the group tests
// accept neither.
const char* toString(MsgTarget target) {
    switch (target) {
        case MsgTarget::None: return "None";
        case MsgTarget::SignalManager: return "SignalManager";
        case MsgTarget::SessionGroupBegin: return "SessionGroupBegin";
        case MsgTarget::SessionManager: return "SessionManager";
        case MsgTarget::WebListenSock: return "WebListenSock";
        case MsgTarget::SpeedChkSocketHandler: return "SpeedChkSocketHandler";
        // The sleep observer has a number but no text.
        case MsgTarget::SleepObserverHandler: return "Unknown";
        case MsgTarget::SessionGroupEnd: return "SessionGroupEnd";
        case MsgTarget::BroadGroupBegin: return "BroadGroupBegin";
        case MsgTarget::BroadManager: return "BroadManager";
        case MsgTarget::FireWallController: return "FireWallController";
        case MsgTarget::SocketFactory: return "SocketFactory";
        case MsgTarget::WebClientSocketHandler: return "WebClientSocketHandler";
        case MsgTarget::GatewaySocketHandler: return "GatewaySocketHandler";
        case MsgTarget::AliveChkSocketHandler: return "AliveChkSocketHandler";
        case MsgTarget::CenterSocketHandler: return "CenterSocketHandler";
        case MsgTarget::ListenSocket: return "ListenSocket";
        case MsgTarget::UPnPSocketHandler: return "UPnPSocketHandler";
        case MsgTarget::BroadGroupEnd: return "BroadGroupEnd";
        case MsgTarget::P2PGroupBegin: return "P2PGroupBegin";
        case MsgTarget::P2PManager: return "P2PManager";
        case MsgTarget::ParentSocketHandler: return "ParentSocketHandler";
        case MsgTarget::ChildSocketHandler: return "ChildSocketHandler";
        case MsgTarget::IntegrationSocketHandler: return "IntegrationSocketHandler";
        case MsgTarget::ReverseParentSocketHandler: return "ReverseParentSocketHandler";
        case MsgTarget::FeatureSocketHandler: return "FeatureSocketHandler";
        case MsgTarget::StreamStatusChecker: return "StreamStatusChecker";
        case MsgTarget::P2PGroupEnd: return "P2PGroupEnd";
    }
    // Reached by a number that matches no enumerator, such as 1400 cast to MsgTarget.
    return "Unknown";
}

// Only these actions have a text of their own.
const char* toString(MsgAction action) {
    // Here a default takes the rest, so a new action compiles without a case and reads "Unknown"
    // until it gets one.
    switch (action) {
        case MsgAction::None: return "None";
        case MsgAction::ShutdownComplete: return "ShutdownComplete";
        case MsgAction::Start: return "Start";
        case MsgAction::Stop: return "Stop";
        case MsgAction::WsSocketAccepted: return "WsSocketAccepted";
        case MsgAction::WssSocketAccepted: return "WssSocketAccepted";
        case MsgAction::ConnectGWServer: return "ConnectGWServer";
        case MsgAction::ConnectCenterServer: return "ConnectCenterServer";
        case MsgAction::SendGwSvcFlashLogin: return "SendGwSvcFlashLogin";
        case MsgAction::SendSvcSendLog: return "SendSvcSendLog";
        case MsgAction::HandleBufferLowLevel: return "HandleBufferLowLevel";
        case MsgAction::ChangeQuality: return "ChangeQuality";
        case MsgAction::CheckQuality: return "CheckQuality";
        case MsgAction::ChangeParent: return "ChangeParent";
        case MsgAction::NewParent: return "NewParent";
        case MsgAction::CreateChild: return "CreateChild";
        // The text follows the enumerator's own lower-case spelling, so a log search for it has to
        // match that case.
        case MsgAction::updateBroadNo: return "updateBroadNo";
        case MsgAction::ConnectParent: return "ConnectParent";
        case MsgAction::ReqFrameCheck: return "ReqFrameCheck";
        // Covers valid actions as well as stray numbers: WritePacket (46) and the unassigned 47
        // both give "Unknown", so this text alone does not show that a message was malformed.
        default: return "Unknown";
    }
}
