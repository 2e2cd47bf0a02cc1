#include "catalogue/webapi/ServerJudgement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vestra::LookupReply;
using vestra::ServerJudgement;
using Clock = ServerJudgement::Clock;
using Judged = ServerJudgement::Judged;
using State = ServerJudgement::State;
using Step = ServerJudgement::Step;
using Verdict = LookupReply::Verdict;
using std::chrono::milliseconds;
using std::chrono::seconds;

LookupReply Read(Verdict verdict, long status = 200, std::string code = "") {
  LookupReply reply;
  reply.verdict = verdict;
  reply.status = status;
  reply.code = std::move(code);
  return reply;
}

// A judgement driven on a clock of its own: each exchange is told at the
// fixture's now, sent `age` before it.
class Judgement : public ::testing::Test {
 protected:
  Step Tell(const LookupReply& reply, uint64_t ticket = 1, milliseconds age = milliseconds(1),
            bool reused = false, bool askedAgain = false) {
    ServerJudgement::Exchange exchange;
    exchange.ticket = ticket;
    exchange.sent = now - age;
    exchange.connectionReused = reused;
    exchange.reached = true;
    exchange.askedAgain = askedAgain;
    return judgement.Tell(reply, exchange, now);
  }
  void Pass(milliseconds time) { now += time; }

  ServerJudgement judgement{seconds(10), seconds(1)};
  Clock::time_point now = Clock::now();
};

// Answers no web API gives, held as a spread sample: 8 of them, 4 of them
// picked away from the first ones, say the port is not the web API; fewer say
// nothing, and each camera answers 0.
TEST_F(Judgement, NotTheWebApiOnlyOnASpreadSample) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Tell(Read(Verdict::kNotWebApi, 404)), Step::kHold);
  EXPECT_TRUE(judgement.Sampling());
  EXPECT_EQ(judgement.PicksWanted(0), ServerJudgement::kSpreadPicks);
  EXPECT_EQ(judgement.Judge(0, true), Judged::kWait) << "the picks have not gone out";
  judgement.Picked(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Tell(Read(Verdict::kNotWebApi, 404)), Step::kHold);
  EXPECT_EQ(judgement.Judge(1, true), Judged::kWait) << "an exchange of the sample is on the wire";
  EXPECT_EQ(judgement.Judge(0, true), Judged::kNotWebApi);
  EXPECT_EQ(judgement.state(), State::kNotWebApi);
  EXPECT_EQ(judgement.Decisive().status, 404);

  ServerJudgement few;
  ServerJudgement::Exchange exchange;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(few.Tell(Read(Verdict::kNotWebApi, 404), exchange, now), Step::kHold);
  EXPECT_EQ(few.Judge(0, false), Judged::kServe);
  EXPECT_EQ(few.state(), State::kServing);
}

// Refusals of the client: the same error code throughout refuses it at once;
// 401 and 403 are asked again after a pause first; an answer at any point
// means the server serves.
TEST_F(Judgement, ARefusedClientIsConfirmed) {
  for (int i = 0; i < 8; ++i) Tell(Read(Verdict::kErrorCode, 200, "0x0240"));
  judgement.Picked(4);
  for (int i = 0; i < 4; ++i) Tell(Read(Verdict::kErrorCode, 200, "0x0240"));
  EXPECT_EQ(judgement.Judge(0, true), Judged::kRefusesClient);

  ServerJudgement mixed;
  ServerJudgement::Exchange exchange;
  for (int i = 0; i < 8; ++i) mixed.Tell(Read(Verdict::kErrorCode, 200, i == 3 ? "0x0999" : "0x0240"), exchange, now);
  EXPECT_EQ(mixed.Judge(0, false), Judged::kServe) << "unknown cameras answer with their own codes";

  for (const bool answersOnConfirmation : {false, true}) {
    ServerJudgement refusing;
    for (int i = 0; i < 12; ++i) refusing.Tell(Read(Verdict::kRefusedClient, 403), exchange, now);
    refusing.Picked(4);
    EXPECT_EQ(refusing.Judge(0, true), Judged::kConfirm);
    EXPECT_EQ(refusing.PicksWanted(0), 0u) << "the confirmation asks the held lookups again";
    if (answersOnConfirmation) {
      EXPECT_EQ(refusing.Tell(Read(Verdict::kAnswer), exchange, now), Step::kSettle);
      EXPECT_EQ(refusing.state(), State::kServing);
    } else {
      for (int i = 0; i < 4; ++i) refusing.Tell(Read(Verdict::kRefusedClient, 403), exchange, now);
      EXPECT_EQ(refusing.Judge(0, true), Judged::kRefusesClient);
    }
  }
}

// Once the server serves, a 401 or 403 of a lookup sent before it first
// answered is asked again once; later ones are their cameras' answers.
TEST_F(Judgement, RefusalsAroundTheFirstAnswer) {
  EXPECT_EQ(Tell(Read(Verdict::kAnswer)), Step::kSettle);
  EXPECT_EQ(Tell(Read(Verdict::kRefusedClient, 403), 2, milliseconds(5)), Step::kAskAgain);
  EXPECT_EQ(Tell(Read(Verdict::kRefusedClient, 403), 2, milliseconds(5), false, true), Step::kSettle);
  Pass(milliseconds(10));
  EXPECT_EQ(Tell(Read(Verdict::kRefusedClient, 403), 3, milliseconds(1)), Step::kSettle);
  EXPECT_EQ(Tell(Read(Verdict::kNotWebApi, 404)), Step::kSettle) << "a 404 of one camera once served";
}

// Refusals of pace in a row with nothing answered are an outage: caught, a
// pause that grows with each refused probe, ended only by a reply to a lookup
// sent during it, failed past its bound.
TEST_F(Judgement, AnOutageIsWaitedOutWithinItsBound) {
  for (int i = 0; i < 40; ++i) Tell(Read(Verdict::kAnswer));
  for (int i = 0; i < ServerJudgement::kOutageRun - 1; ++i) EXPECT_EQ(Tell(Read(Verdict::kRefusedPace, 503)), Step::kRetry);
  EXPECT_EQ(Tell(Read(Verdict::kRefusedPace, 503)), Step::kWaitOutage);
  EXPECT_TRUE(judgement.Down());
  const auto firstPause = judgement.PauseEnds() - now;
  EXPECT_EQ(Tell(Read(Verdict::kAnswer), 9, milliseconds(100)), Step::kSettle);
  EXPECT_TRUE(judgement.Down()) << "a reply to a lookup sent before the outage";
  Pass(milliseconds(60));
  EXPECT_EQ(Tell(Read(Verdict::kRefusedPace, 503), 1, milliseconds(1)), Step::kWaitOutage);
  EXPECT_GT(judgement.PauseEnds() - now, firstPause) << "a refused probe lengthens the pause";
  Pass(milliseconds(200));
  EXPECT_EQ(Tell(Read(Verdict::kAnswer), 1, milliseconds(1)), Step::kSettle);
  EXPECT_EQ(judgement.state(), State::kServing);
  for (int i = 0; i < ServerJudgement::kOutageRun + 2; ++i) {
    EXPECT_EQ(Tell(Read(Verdict::kRefusedPace, 503)), Step::kRetry)
        << "refusing most of our pace right after an outage is no new outage";
  }

  ServerJudgement limiting(seconds(10), seconds(1));
  ServerJudgement::Exchange exchange;
  exchange.window = 16;
  for (int i = 0; i < 15; ++i) EXPECT_EQ(limiting.Tell(Read(Verdict::kRefusedPace, 429), exchange, now), Step::kRetry);
  EXPECT_EQ(limiting.Tell(Read(Verdict::kRefusedPace, 429), exchange, now), Step::kWaitOutage)
      << "a window's worth of refusals in a row";

  ServerJudgement lasting(seconds(10), seconds(1));
  ServerJudgement::Exchange refused;
  refused.reached = true;
  for (int i = 0; i < ServerJudgement::kOutageRun; ++i) lasting.Tell(Read(Verdict::kConnectionRefused), refused, now);
  EXPECT_TRUE(lasting.Down());
  EXPECT_EQ(lasting.Tell(Read(Verdict::kConnectionRefused), refused, now + seconds(11)), Step::kFailCall);
  EXPECT_NE(lasting.Failure().find("connections refused"), std::string::npos) << lasting.Failure();
  EXPECT_NE(lasting.Failure().find("11 s"), std::string::npos) << lasting.Failure();
}

// Flapping: a lookup refused past its tries, the budget or its bound awaits
// the server's next answer while its first such wait began within the
// outage bound (the judgement's, 10 s here); else it is refused to the end.
TEST_F(Judgement, ALookupOutOfTriesAwaitsAnAnswerWithinTheOutageBound) {
  struct Row {
    const char* what;
    milliseconds sinceFirstOutOfTries;
    bool awaits;
  };
  const Row rows[] = {
      {"just out of tries", milliseconds(0), true},
      {"within the bound", milliseconds(9999), true},
      {"at the bound", milliseconds(10000), false},
      {"past the bound", milliseconds(60000), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(judgement.AwaitsAnswer(now - row.sinceFirstOutOfTries, now), row.awaits) << row.what;
  }
  ServerJudgement longer(seconds(60), seconds(1));
  EXPECT_TRUE(longer.AwaitsAnswer(now - seconds(59), now)) << "the bound is the call's outage bound";
  EXPECT_FALSE(longer.AwaitsAnswer(now - seconds(60), now));
  EXPECT_EQ(longer.AwaitEnds(now), now + seconds(60));
}

// The server is silent only when two lookups in a row pass a bound with
// nothing received and it has replied to nothing within the silence bound.
TEST_F(Judgement, SilenceIsTheServersNotOneExchanges) {
  Tell(Read(Verdict::kAnswer));
  Pass(milliseconds(300));
  EXPECT_EQ(Tell(Read(Verdict::kSilent), 1), Step::kRetryFresh);
  EXPECT_EQ(Tell(Read(Verdict::kSilent), 2), Step::kRetryFresh) << "it replied 300 ms ago";
  Pass(seconds(2));
  EXPECT_EQ(Tell(Read(Verdict::kSilent), 2), Step::kRetryFresh) << "the same lookup silent again";
  EXPECT_EQ(Tell(Read(Verdict::kSilent), 3), Step::kFailCall);
}

// A list's failure is the list's: split, with one camera alone as a witness
// when nothing was answered since it went out (one for the lists sent before
// the witness); a list refused for pace while single codes are refused too,
// or while the server is down, is the server's; and a witness silent after a
// silent list is the server's silence.
TEST_F(Judgement, AListsFailureIsTheLists) {
  const auto tellList = [&](Verdict verdict, uint64_t ticket, milliseconds age, bool reused = false) {
    ServerJudgement::Exchange exchange;
    exchange.ticket = ticket;
    exchange.sent = now - age;
    exchange.connectionReused = reused;
    exchange.reached = true;
    exchange.cameras = 100;
    return judgement.Tell(Read(verdict, verdict == Verdict::kRefusedPace ? 504 : 200), exchange, now);
  };
  EXPECT_EQ(Tell(Read(Verdict::kAnswer)), Step::kSettle);
  Pass(milliseconds(10));
  for (const Verdict verdict : {Verdict::kRefusedPace, Verdict::kBroken, Verdict::kSilent}) {
    EXPECT_EQ(tellList(verdict, 10, milliseconds(5)), Step::kSplitWithWitness) << "nothing answered since";
    EXPECT_EQ(tellList(verdict, 11, milliseconds(5)), Step::kSplit) << "a witness is out already";
    Pass(milliseconds(10));
    EXPECT_EQ(Tell(Read(Verdict::kAnswer), 12), Step::kSettle);
    EXPECT_EQ(tellList(verdict, 13, milliseconds(20)), Step::kSplit) << "answered since";
    Pass(milliseconds(10));
  }
  EXPECT_EQ(tellList(Verdict::kErrorCode, 14, milliseconds(5)), Step::kSplit);
  EXPECT_EQ(tellList(Verdict::kBroken, 15, milliseconds(1), true), Step::kRetryFresh)
      << "a kept-alive connection may be at fault";

  Pass(milliseconds(10));
  EXPECT_EQ(Tell(Read(Verdict::kRefusedPace, 503), 16), Step::kRetry);
  EXPECT_EQ(tellList(Verdict::kRefusedPace, 17, milliseconds(1)), Step::kRetry) << "single codes refused too";

  ServerJudgement hung(seconds(10), seconds(1));
  ServerJudgement::Exchange list;
  list.ticket = 20;
  list.cameras = 100;
  list.sent = now;
  hung.Tell(Read(Verdict::kAnswer), ServerJudgement::Exchange{}, now);
  EXPECT_EQ(hung.Tell(Read(Verdict::kSilent), list, now + seconds(1)), Step::kSplitWithWitness);
  ServerJudgement::Exchange witness;
  witness.ticket = 21;
  witness.sent = now + seconds(1);
  EXPECT_EQ(hung.Tell(Read(Verdict::kSilent), witness, now + seconds(2)), Step::kFailCall);
}

// A hung server leaves what the window had on the wire silent, one lookup
// after another with no reply between: once as many as the window are, the
// call fails naming the bound. A server that replies between them is
// working off a queue.
TEST_F(Judgement, AWindowSilentInARowIsAHungServer) {
  for (const bool repliesBetween : {false, true}) {
    ServerJudgement hung(seconds(10), seconds(1));
    ServerJudgement::Exchange exchange;
    exchange.window = 8;
    exchange.sent = now - milliseconds(1);
    hung.Tell(Read(Verdict::kAnswer), exchange, now);
    for (uint64_t ticket = 1; ticket <= 8; ++ticket) {
      exchange.ticket = ticket;
      const Step step = hung.Tell(Read(Verdict::kSilent), exchange, now + seconds(1));
      if (repliesBetween) {
        EXPECT_NE(step, Step::kFailCall) << ticket;
        hung.Tell(Read(Verdict::kAnswer), exchange, now + seconds(1));
      } else {
        EXPECT_EQ(step == Step::kFailCall, ticket == 8) << ticket;
      }
    }
    if (!repliesBetween) {
      EXPECT_NE(hung.Failure().find("idle bound of 1 s"), std::string::npos) << hung.Failure();
    }
  }
}

// Lookups the server passed over (it replied to one sent after them) are
// silent on their own: neither they nor their retries, silent together at the
// end of a call with nothing else on the wire, are the server's silence. Fresh
// lookups silent in a row still are.
TEST_F(Judgement, LookupsPassedOverAreSilentAlone) {
  ServerJudgement::Exchange exchange;
  exchange.window = 8;
  exchange.reached = true;
  const Clock::time_point start = now;
  exchange.sent = start;
  judgement.Tell(Read(Verdict::kAnswer), exchange, start + milliseconds(5));
  exchange.sent = start + milliseconds(10);
  judgement.Tell(Read(Verdict::kAnswer), exchange, start + milliseconds(20));

  exchange.sent = start + milliseconds(1);
  for (uint64_t ticket = 1; ticket <= 10; ++ticket) {
    exchange.ticket = ticket;
    EXPECT_EQ(judgement.Tell(Read(Verdict::kSilent), exchange, start + milliseconds(1100)), Step::kRetryQueued)
        << ticket;
  }
  exchange.sent = judgement.DrainEnds();
  for (uint64_t ticket = 1; ticket <= 10; ++ticket) {
    exchange.ticket = ticket;
    EXPECT_EQ(judgement.Tell(Read(Verdict::kSilent), exchange, exchange.sent + seconds(1)), Step::kRetryFresh)
        << "a passed-over lookup silent again, " << ticket;
  }

  exchange.sent += seconds(1);
  exchange.ticket = 20;
  EXPECT_EQ(judgement.Tell(Read(Verdict::kSilent), exchange, exchange.sent + seconds(1)), Step::kRetryFresh);
  exchange.ticket = 21;
  EXPECT_EQ(judgement.Tell(Read(Verdict::kSilent), exchange, exchange.sent + seconds(1)), Step::kFailCall)
      << "lookups of different cameras, never passed over, silent in a row";
  EXPECT_NE(judgement.Failure().find("idle bound of 1 s"), std::string::npos) << judgement.Failure();
}

// What one exchange's verdict does, whatever came before.
TEST_F(Judgement, ConnectionFactsDecideAlone) {
  EXPECT_EQ(Tell(Read(Verdict::kNamesOthers), 1, milliseconds(1), true), Step::kRetryFresh);
  EXPECT_EQ(Tell(Read(Verdict::kNamesOthers), 1, milliseconds(1), false), Step::kSettleUnanswered);
  ServerJudgement::Exchange unreached;
  EXPECT_EQ(judgement.Tell(Read(Verdict::kConnectionRefused), unreached, now), Step::kFailLookup);
  EXPECT_EQ(judgement.Tell(Read(Verdict::kUnreachable), unreached, now), Step::kFailLookup);
  ServerJudgement::Exchange stray;
  stray.mayBeStray = true;
  EXPECT_EQ(judgement.Tell(Read(Verdict::kNoEntry), stray, now), Step::kRetryFresh);
}

}  // namespace
