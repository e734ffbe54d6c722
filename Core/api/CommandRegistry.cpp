/*
 * Creates one instance of each of the nineteen command classes, each bound to its identifier
 * constant from TarnvaleService, and registers them with an ApiCommandManager. createAll only
 * builds the list and leaves ownership with the caller; registerAll hands every command over to
 * the manager. The manager keys commands by identifier, so a command given an identifier already
 * in use would replace the earlier one.
 */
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

std::vector<std::unique_ptr<AbstractApiCommand>> CommandRegistry::createAll() {
    // The identifier passed to each constructor is the key executeCommand looks the command up by;
    // emplace_back wraps each raw new in a unique_ptr, so commands already in the vector are freed
    // if a later step throws.
    std::vector<std::unique_ptr<AbstractApiCommand>> all;
    all.emplace_back(new LoginApiCommand(TarnvaleService::COMMAND_LOGIN));
    all.emplace_back(new GetUserApiCommand(TarnvaleService::COMMAND_GET_USER));
    all.emplace_back(new GetPlanApiCommand(TarnvaleService::COMMAND_GET_PLAN));
    all.emplace_back(new GetAccountApiCommand(TarnvaleService::COMMAND_GET_ACCOUNT));
    all.emplace_back(new GetContactsApiCommand(TarnvaleService::COMMAND_GET_CONTACTS));
    all.emplace_back(new GetRootFolderApiCommand(TarnvaleService::COMMAND_GET_ROOT_FOLDER));
    all.emplace_back(new GetFoldersApiCommand(TarnvaleService::COMMAND_GET_FOLDERS));
    all.emplace_back(new CreateStorageApiCommand(TarnvaleService::COMMAND_CREATE_FOLDER));
    all.emplace_back(new DeleteStorageCommand(TarnvaleService::COMMAND_DELETE_FOLDERS));
    all.emplace_back(new SendFileApiCommand(TarnvaleService::COMMAND_SEND_FILE));
    all.emplace_back(new UploadFilesApiCommand(TarnvaleService::COMMAND_UPLOAD_FILE));
    all.emplace_back(new IsAbleToSendApiCommand(TarnvaleService::IS_ABLE_TO_SEND));
    all.emplace_back(new IsAbleToUploadApiCommand(TarnvaleService::IS_ABLE_TO_UPLOAD));
    all.emplace_back(new InitUploadApiCommand(TarnvaleService::COMMAND_INIT_CHUNKS));
    all.emplace_back(new UploadChunkApiCommand(TarnvaleService::COMMAND_UPLOAD_CHUNK));
    all.emplace_back(new CheckChunkStateApiCommand(TarnvaleService::COMMAND_CHECK_CHUNK));
    all.emplace_back(new FinalizeChunksApiCommand(TarnvaleService::COMMAND_FINALIZE_CHUNK));
    all.emplace_back(new DisposeChunksApiCommand(TarnvaleService::COMMAND_DISPOSE_CHUNK));
    all.emplace_back(new GetVersionApiCommand(TarnvaleService::COMMAND_GET_VERSION));
    return all;
}

void CommandRegistry::registerAll(ApiCommandManager& manager) {
    // The manager takes the commands over.
    for (std::unique_ptr<AbstractApiCommand>& command : createAll()) {
        // release hands the raw pointer over, so the vector's unique_ptr, destroyed with the
        // temporary after the loop, does not delete a command the manager now owns.
        manager.addCommand(command.release());
    }
}

}  // namespace tarnvale::core::api
