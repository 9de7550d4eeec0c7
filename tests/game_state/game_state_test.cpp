/*
 * Drives handle_game_response with recorded game-server answers and checks both the presence each
 * answer sends and the shared game record it leaves behind. The Tracker fixture resets the
 * process-wide GAME_STATE and RPC_DATA under their own mutexes, installs a one-car, one-event
 * table and hooks a presence sink that copies each activity into shown. feed clears shown, passes
 * one answer through and returns the single presence it produced, if any. The last test uses no
 * fixture: it resets the record itself and checks that answers are then ignored.
 */
#include "game_state/game_state.hpp"

#include <gtest/gtest.h>

#include "rpc_data/rpc_data.hpp"

using namespace sorvel;

namespace {

// Plain copy of the six text fields of a presence with a defaulted ==, so a whole expected
// presence can be compared in one EXPECT_EQ.
struct Shown {
    std::string details, state, large_image, large_text, small_image, small_text;
    bool operator==(const Shown&) const = default;
};

// Lets gtest print a Shown in failure messages, fields separated by " | ".
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "{" << s.details << " | " << s.state << " | " << s.large_image << " | " << s.large_text << " | "
              << s.small_image << " | " << s.small_text << "}";
}

// Each test starts with a fresh record named "Srv" and a table of names.
class Tracker : public ::testing::Test {
protected:
    // The record is reset before the tables are filled and the server name is set last; state()
    // later dereferences GAME_STATE.value unchecked, so these tests rely on SetUp leaving a record
    // in place.
    void SetUp() override {
        {
            std::lock_guard lk(GAME_STATE.m);
            GAME_STATE.value.reset();
        }
        {
            std::lock_guard lk(RPC_DATA.m);
            RpcData d;
            // car_supra is left out of this table, which is why presences for that car show its
            // raw name "car_supra"; event 42 supplies both the lobby name and its image.
            d.cars = {{"car_rx7", "Mazda RX-7"}};
            d.events = {{42, {"Pacific Ring", "gamemode_circuit"}}};
            RPC_DATA.value = d;
        }
        // The sink dereferences all six optional text fields and checks the single button on every
        // activity, so each presence sent during these tests must carry all of them.
        set_presence_sink([this](const PresenceActivity& a) {
            shown.push_back({*a.details, *a.state, *a.large_image, *a.large_text, *a.small_image, *a.small_text});
            EXPECT_EQ(a.button1_label, "Project site");
            EXPECT_EQ(a.button1_url, PROJECT_SITE_URL);
            EXPECT_FALSE(a.button2_label || a.button2_url);
            return Status();
        });
        set_server_name("Srv");
    }
    // The record and the tables are the whole process's: none is left for
    // the tests after this one.
    void TearDown() override {
        // The sink is cleared before the globals, so nothing can reach this fixture's shown vector
        // after the test ends.
        set_presence_sink({});
        {
            std::lock_guard lk(GAME_STATE.m);
            GAME_STATE.value.reset();
        }
        std::lock_guard lk(RPC_DATA.m);
        RPC_DATA.value.reset();
    }

    // Returns a copy taken under the lock, so each assertion reads one consistent snapshot.
    GameState state() {
        std::lock_guard lk(GAME_STATE.m);
        return *GAME_STATE.value;
    }
    // The presence sent by one answer, if any.
    std::optional<Shown> feed(std::string_view path, std::string_view query = "", std::string_view body = "") {
        // Cleared first, so shown holds only what this one answer produced; the EXPECT_LE fails
        // any answer that sends more than one presence.
        shown.clear();
        handle_game_response(path, query, body);
        EXPECT_LE(shown.size(), 1u);
        if (shown.empty()) return std::nullopt;
        return shown[0];
    }

    std::vector<Shown> shown;
};

// Two personas, 100 and 101; logging in as 100 yields IconIndex 7, giving "avatar_7", and Level
// 42, giving "Racer - Level: 42".
const std::string kSession =
    "<UserInfo><personas><ProfileData><Name>Racer</Name><Level>42</Level><IconIndex>7</IconIndex>"
    "<PersonaId>100</PersonaId></ProfileData><ProfileData><Name>Alt</Name><Level>3</Level><IconIndex>1</IconIndex>"
    "<PersonaId>101</PersonaId></ProfileData></personas></UserInfo>";

// Owned cars are Id 11 (car_supra) and Id 12 (car_rx7); DefaultOwnedCarIndex "+1" selects the
// second entry, car_rx7, so a leading plus is accepted. RowEdgeCases swaps the "+1" for bad
// indexes.
const std::string kCarSlots =
    "<CarSlotInfoTrans><CarsOwnedByPersona>"
    "<OwnedCarTrans><CustomCar><Name>car_supra</Name></CustomCar><Id>11</Id></OwnedCarTrans>"
    "<OwnedCarTrans><CustomCar><Name>car_rx7</Name></CustomCar><Id>12</Id></OwnedCarTrans>"
    "</CarsOwnedByPersona><DefaultOwnedCarIndex>+1</DefaultOwnedCarIndex></CarSlotInfoTrans>";

}  // namespace

// Each step's want is the exact presence expected or nullopt for none. Gem count check:
// CoinsCollected 14 is binary 1110, whose bits 1 to 3 give 3 gems, and notifycoincollected adds
// one, giving "4 of 15". Event 7 is not in the table, so it shows as "EVENT:7" with the freeroam
// image, while lobby event 42 shows its name and "gamemode_circuit".
TEST_F(Tracker, ARecordedSessionProducesItsPresences) {
    const Shown none{};
    struct Step {
        std::string path, query, body;
        std::optional<Shown> want;
    };
    const std::string racer = "Racer - Level: 42";
    std::vector<Step> steps = {
        {"/nfsw/Engine.svc/User/GetPermanentSession", "", kSession, std::nullopt},
        {"/Engine.svc/User/SecureLoginPersona", "a=1&personaId=100", "", std::nullopt},
        {"/Engine.svc/personas/100/carslots", "", kCarSlots, std::nullopt},
        {"/Engine.svc/DriverPersona/UpdatePersonaPresence", "x=1&presence=1", "",
         Shown{"Driving Mazda RX-7", "Srv", "avatar_7", racer, "gamemode_freeroam", "Freeroaming"}},
        {"/Engine.svc/personas/100/defaultcar/11", "", "", std::nullopt},
        {"/Engine.svc/matchmaking/joinqueueracenow", "", "",
         Shown{"Searching for event", "Srv", "avatar_7", racer, "gamemode_freeroam", "Freeroaming"}},
        {"/Engine.svc/matchmaking/acceptinvite", "", "<LobbyInfo><EventId>42</EventId></LobbyInfo>",
         Shown{"In Lobby: Pacific Ring", "Srv", "avatar_7", racer, "gamemode_circuit", "In multiplayer lobby"}},
        {"/Engine.svc/matchmaking/launchevent/7", "", "",
         Shown{"Loading: EVENT:7", "Srv", "avatar_7", racer, "gamemode_freeroam", "Loading event"}},
        {"/Engine.svc/matchmaking/launchevent/abc", "", "",  // keeps event 7
         Shown{"Loading: EVENT:7", "Srv", "avatar_7", racer, "gamemode_freeroam", "Loading event"}},
        {"/Engine.svc/event/launched", "", "",
         Shown{"Racing: EVENT:7", "Srv", "avatar_7", racer, "gamemode_freeroam", "In event"}},
        {"/Engine.svc/event/arbitration", "", "",
         Shown{"Finished: EVENT:7", "Srv", "avatar_7", racer, "gamemode_freeroam", "Finished event"}},
        {"/Engine.svc/matchmaking/leavelobby", "", "",
         Shown{"Driving Toyota? no: car_supra", "", "", "", "", ""}},  // replaced below
        {"/Engine.svc/DriverPersona/UpdatePersonaPresence", "presence=10", "",
         Shown{"In safehouse", "Srv", "avatar_7", racer, "gamemode_safehouse", "In safehouse"}},
        {"/Engine.svc/catalog/productsInCategory", "categoryName=NFSW_PAINTS_BODY_VISUALPART", "",
         Shown{"Painting a car", "Srv", "avatar_7", racer, "gamemode_safehouse", "In safehouse"}},
        {"/Engine.svc/catalog/productsInCategory", "categoryName=nothing", "", std::nullopt},
        {"/Engine.svc/events/gettreasurehunteventsession", "",
         "<TreasureHuntEventSession><CoinsCollected>14</CoinsCollected><NumCoins>15</NumCoins><Streak>3</Streak>"
         "</TreasureHuntEventSession>",
         std::nullopt},
        {"/Engine.svc/events/notifycoincollected", "", "",
         Shown{"Collecting gems (4 of 15)", "Srv", "avatar_7", racer, "gamemode_treasure", "Treasure hunt - Day: 3"}},
        {"/Engine.svc/User/SecureLogoutPersona", "", "", std::nullopt},
        {"/Engine.svc/matchmaking/declineinvite", "", "",
         Shown{"Driving Unknown Car", "Srv", "nfsw", "Need for Speed: World", "gamemode_freeroam", "Freeroaming"}},
        {"/nfsw/User/GetPermanentSession", "", kSession, std::nullopt},  // not a game-server path
    };
    // Car slots chose car_rx7 (index +1); defaultcar 11 chose the Supra, not in the table.
    steps[11].want = Shown{"Driving car_supra", "Srv", "avatar_7", racer, "gamemode_freeroam", "Freeroaming"};
    // SCOPED_TRACE tags any failure with the step's path and query.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path + "?" + s.query);
        EXPECT_EQ(feed(s.path, s.query, s.body), s.want);
    }
    // After logout the persona list survives, while the persona name, car, car slots and logged id
    // are emptied; event, treasure day and safehouse flag keep their last values.
    auto g = state();
    EXPECT_EQ(g.persona_ids, (std::vector<std::string>{"100", "101"}));
    EXPECT_TRUE(g.persona_name.empty() && g.car_name.empty() && g.carslots_xml.empty() && g.logged_persona_id.empty());
    EXPECT_EQ(g.gems_collected, 0);
    EXPECT_EQ(g.event_id, 7);
    EXPECT_EQ(g.treasure_day, 3);
    EXPECT_TRUE(g.in_safehouse);
    EXPECT_EQ(g.server_name, "Srv");
}

TEST_F(Tracker, RowEdgeCases) {
    // SecureLoginPersona takes the last value of the last pair.
    for (auto [query, id] : {std::pair{"a=1&personaId=42", "42"}, {"personaId=42&b=7", "7"}, {"", ""}}) {
        feed("/User/SecureLoginPersona", query);
        EXPECT_EQ(state().logged_persona_id, id) << query;
    }
    // GetPersonaInfo of another persona than the logged one changes nothing.
    feed("/User/SecureLoginPersona", "personaId=5");
    feed("/DriverPersona/GetPersonaInfo", "", "<Name>Other</Name><Level>1</Level><IconIndex>2</IconIndex><PersonaId>6</PersonaId>");
    EXPECT_EQ(state().persona_name, "");
    feed("/DriverPersona/GetPersonaInfo", "", "<Name>Me</Name><Level>9</Level><IconIndex>2</IconIndex><PersonaId>5</PersonaId>");
    EXPECT_EQ(state().persona_name, "Me");
    // IconIndex 2 becomes "avatar_2".
    EXPECT_EQ(state().avatar, "avatar_2");

    // Presence with no car yet: lower-case "car" here, upper-case in the lobby rows.
    EXPECT_EQ(feed("/DriverPersona/UpdatePersonaPresence", "presence=1")->details, "Driving Unknown car");
    EXPECT_EQ(feed("/matchmaking/leavelobby")->details, "Driving Unknown Car");
    // Catalog outside the safehouse: nothing.
    EXPECT_EQ(feed("/catalog/x", "PAINTS_BODY"), std::nullopt);

    // Gems from CoinsCollected: bits 1 to 15 only.
    for (auto [coins, gems] : {std::pair{"1", 0}, {"2", 1}, {"32767", 14}, {"65534", 15}, {"65535", 15}, {"65536", 0}, {"-1", 15}}) {
        // Gems are the set bits 1 to 15 of CoinsCollected. For example, 32767 has bits 0 to 14
        // set; bit 0 is dropped, giving 14. 65536 sets only bit 16, giving 0, and -1 gives all 15.
        feed("/events/gettreasurehunteventsession", "",
             std::string("<CoinsCollected>") + coins + "</CoinsCollected><NumCoins>15</NumCoins><Streak>2</Streak>");
        EXPECT_EQ(state().gems_collected, gems) << coins;
    }
    // A NumCoins that is not a number drops the whole answer, so the 15 gems left by "-1" stay.
    feed("/events/gettreasurehunteventsession", "", "<CoinsCollected>6</CoinsCollected><NumCoins>abc</NumCoins><Streak>2</Streak>");
    EXPECT_EQ(state().gems_collected, 15);  // unchanged
    // One more coin takes the count to 16, past the 15 coins, so the text switches to "Finished
    // collecting".
    EXPECT_EQ(feed("/events/notifycoincollected")->details, "Finished collecting gems (16 of 15)");

    // Car slots: bad indexes leave the car; the upper-case path still counts.
    for (const char* index : {"-1", "", "2"}) {
        // The "+1" index becomes "-1", an empty string, and "2", which lies past the two owned
        // cars. The test's fresh record has no car, so car_name staying "" shows nothing was
        // picked.
        std::string slots = kCarSlots;
        slots.replace(slots.find("+1"), 2, index);
        feed("/PERSONAS/7/CarSlots", "", slots);
        EXPECT_EQ(state().car_name, "") << index;
    }
    // With the valid index, car_rx7 is picked and named through the table.
    feed("/PERSONAS/7/CarSlots", "", kCarSlots);
    EXPECT_EQ(state().car_name, "Mazda RX-7");
    feed("/personas/7/defaultcar");  // no car id
    EXPECT_EQ(state().car_name, "Mazda RX-7");

    // GetPermanentSession without its closing tag changes nothing.
    feed("/User/GetPermanentSession", "", "<ProfileData><Name>X</Name><Level>1</Level><IconIndex>1</IconIndex><PersonaId>1</PersonaId>");
    EXPECT_EQ(state().persona_name, "Me");
    // Accept invite without a number: no presence, event unchanged.
    EXPECT_EQ(feed("/matchmaking/acceptinvite", "", "<EventId>x</EventId>"), std::nullopt);
}

// xml_inner_text returns the inner text verbatim, spaces included. It does not match a tag that
// carries attributes and gives nullopt without a closing tag. find_car_by_id maps an owned car's
// Id to its CustomCar Name.
TEST(TrackerText, HelpersSearchPlainText) {
    EXPECT_EQ(xml_inner_text("<a><b> x </b></a>", "b"), " x ");
    EXPECT_EQ(xml_inner_text("<b id=\"1\">x</b>", "b"), std::nullopt);
    EXPECT_EQ(xml_inner_text("<b>x", "b"), std::nullopt);
    EXPECT_EQ(find_car_by_id(kCarSlots, "12"), "car_rx7");
    EXPECT_EQ(find_car_by_id(kCarSlots, "13"), std::nullopt);
    EXPECT_EQ(parse_default_car(kCarSlots), "car_rx7");
}

// No fixture runs here, and the record is reset without ever being recreated, so
// handle_game_response sees no record. The sink is cleared before the assertions.
TEST(TrackerText, AnswersBeforeTheFirstLaunchAreIgnored) {
    {
        std::lock_guard lk(GAME_STATE.m);
        GAME_STATE.value.reset();
    }
    int sent = 0;
    set_presence_sink([&](const PresenceActivity&) { return ++sent, Status(); });
    handle_game_response("/matchmaking/joinqueueracenow", "", "");
    set_presence_sink({});
    EXPECT_EQ(sent, 0);
    std::lock_guard lk(GAME_STATE.m);
    EXPECT_FALSE(GAME_STATE.value.has_value());
}
