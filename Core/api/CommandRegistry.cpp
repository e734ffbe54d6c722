#include "api/CommandRegistry.h"

#include "TarnvaleService.h"
#include "api/ApiCommandManager.h"
#include "api/commands/CheckChunkStateApiCommand.h"
#include "api/commands/CreateStorageApiCommand.h"
#include "api/commands/DeleteStorageCommand.h"
#include "api/commands/DisposeChunksApiCommand.h"
#include "api/commands/FinalizeChunksApiCommand.h"
#include "api/commands/GetAccountApiCommand.h"
#include "api/commands/GetContactsApiCommand.h"
#include "api/commands/GetFoldersApiCommand.h"
#include "api/commands/GetPlanApiCommand.h"
#include "api/commands/GetRootFolderApiCommand.h"
#include "api/commands/GetUserApiCommand.h"
#include "api/commands/GetVersionApiCommand.h"
#include "api/commands/InitUploadApiCommand.h"
#include "api/commands/IsAbleToSendApiCommand.h"
#include "api/commands/IsAbleToUploadApiCommand.h"
#include "api/commands/LoginApiCommand.h"
#include "api/commands/SendFileApiCommand.h"
#include "api/commands/UploadChunkApiCommand.h"
#include "api/commands/UploadFilesApiCommand.h"

namespace tarnvale::core::api {

using namespace commands;

void CommandRegistry::registerAll(ApiCommandManager& manager) {
    // The manager takes the commands over.
    manager.addCommand(new LoginApiCommand(TarnvaleService::COMMAND_LOGIN));
    manager.addCommand(new GetUserApiCommand(TarnvaleService::COMMAND_GET_USER));
    manager.addCommand(new GetPlanApiCommand(TarnvaleService::COMMAND_GET_PLAN));
    manager.addCommand(new GetAccountApiCommand(TarnvaleService::COMMAND_GET_ACCOUNT));
    manager.addCommand(new GetContactsApiCommand(TarnvaleService::COMMAND_GET_CONTACTS));
    manager.addCommand(new GetRootFolderApiCommand(TarnvaleService::COMMAND_GET_ROOT_FOLDER));
    manager.addCommand(new GetFoldersApiCommand(TarnvaleService::COMMAND_GET_FOLDERS));
    manager.addCommand(new CreateStorageApiCommand(TarnvaleService::COMMAND_CREATE_FOLDER));
    manager.addCommand(new DeleteStorageCommand(TarnvaleService::COMMAND_DELETE_FOLDERS));
    manager.addCommand(new SendFileApiCommand(TarnvaleService::COMMAND_SEND_FILE));
    manager.addCommand(new UploadFilesApiCommand(TarnvaleService::COMMAND_UPLOAD_FILE));
    manager.addCommand(new IsAbleToSendApiCommand(TarnvaleService::IS_ABLE_TO_SEND));
    manager.addCommand(new IsAbleToUploadApiCommand(TarnvaleService::IS_ABLE_TO_UPLOAD));
    manager.addCommand(new InitUploadApiCommand(TarnvaleService::COMMAND_INIT_CHUNKS));
    manager.addCommand(new UploadChunkApiCommand(TarnvaleService::COMMAND_UPLOAD_CHUNK));
    manager.addCommand(new CheckChunkStateApiCommand(TarnvaleService::COMMAND_CHECK_CHUNK));
    manager.addCommand(new FinalizeChunksApiCommand(TarnvaleService::COMMAND_FINALIZE_CHUNK));
    manager.addCommand(new DisposeChunksApiCommand(TarnvaleService::COMMAND_DISPOSE_CHUNK));
    manager.addCommand(new GetVersionApiCommand(TarnvaleService::COMMAND_GET_VERSION));
}

}  // namespace tarnvale::core::api
