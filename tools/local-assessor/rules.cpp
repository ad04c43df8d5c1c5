#include "rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "link_scan.hpp"
#include "platform/utf8.hpp"

namespace scamscope::assessor {

namespace {

// clang-format off
// The rule set. Weights are log-odds: with the bias of -3, one signal of weight 1 scores 12,
// two of them 27 (38 across groups), a weight-2 signal alone 27, two strong signals across
// groups over 80. Patterns are written in normalised form (lower case, ASCII punctuation).
constexpr std::array RuleTable{
  // --- money ---
  Rule{"fee_upfront", "asks for a fee or deposit before you get something",
       "要求先交费用、保证金或解冻费", Group::Money, 1.6, 2.2, 1.0, false,
       "processing fee|shipping fee|handling fee|delivery fee|redelivery|customs fee|duty fee|"
       "release fee|clearance fee|unlock fee|activation fee|<pay*tax first|<pay*fee|fee*<pay|"
       "<top up*first|first*<top up|to unlock|"
       "release the funds|to release|insurance charge|<pay*first|<buy*first|"
       "手续费|保证金|解冻费|解冻|激活费|服务费|押金|定金|先交|先付|垫付|本金|税费|"
       "需要*缴纳|需先|才能放款|才能提现|充值*解锁|才能放人|领奖前|罚金|所得税"},
  Rule{"safe_account", "asks to move money into a \"safe account\"",
       "要求把资金转入“安全账户”", Group::Money, 2.5, 2.5, 1.0, false,
       "safe account|secure account|protected account|holding account|安全账户|资金清查|清查资金|"
       "核查资金|资金核查"},
  Rule{"money_request", "asks for a transfer or payment",
       "要求转账或付款", Group::Money, 1.0, 1.6, 1.0, true,
       "<transfer|<wire>|<wire the|<send money|<send me $|<send*money|<send it back|<send back|"
       "<pay now|<pay here|<pay the|<pay a |<pay your|<pay with|<pay by|<pay online|<payment now|"
       "<deposit|<top up|top-up|<lend me|<borrow|<cover the|<bail>|<western union|moneygram|"
       "<zelle|cash app|<venmo|<help me with $|<buy*gift card|"
       "<donate|donation|<charge today|outstanding*amount|"
       "转账|汇款|打款|转到|转给|转我|转入|付款|请支付|需支付|需要支付|先支付|支付给|支付~费|缴纳|交钱|打钱|借点钱|借钱|借我|"
       "充值|全款|扣费|扣除|提额|贷款|放款|缴费|交费|这个账户|以下账户|指定账户|对方账户|转过来|打过来|还款"},
  Rule{"gift_card_crypto", "wants gift cards or cryptocurrency",
       "要求购买礼品卡或使用虚拟货币", Group::Money, 1.6, 2.0, 1.0, true,
       "gift card|itunes card|google play card|steam card|prepaid card|voucher code|<bitcoin|<btc>|"
       "<usdt|<crypto|<tether|<ethereum|<eth>|wallet address|bitcoin atm|"
       "礼品卡|购物卡|充值卡|游戏卡|京东卡|比特币|虚拟币|数字货币|泰达币|钱包地址|币圈"},

  // --- credentials ---
  Rule{"credential_request", "asks for a code, password or account details",
       "索要验证码、密码或账户信息", Group::Credential, 2.0, 2.6, 1.0, true,
       "send me the code|send me*code|send*the code|read me*code|read out*code|tell me*code|"
       "give me*code|share*the code|forward*the code|reply with*code|reply with your|"
       "code we sent|code we just sent|code you received|code you just received|codes on the back|"
       "recovery phrase|seed phrase|secret phrase|private key|your password|your pin>|your passcode|"
       "bank details|account details|login details|banking details|card details|"
       "confirm your information|confirm your details|confirm your identity|update your details|"
       "update your information|update your billing|update your payment|submit your|"
       "verify your identity|verify your account|verify your information|validate your|"
       "re-enter|reenter|enter your*password|social security number|"
       "code*forward it|code*send it to me|code*tell me|code*text it|"
       "验证码发|把验证码|验证码告诉|告诉我*验证码|提供*验证码|收到的验证码|报*验证码|"
       "验证码*告诉我|验证码*发给我|验证码*发我|验证码*念|验证码*报给|"
       "念一下|读一下验证码|提供*密码|输入*密码|填写*密码|告诉我*密码|账号和密码|账号密码|"
       "支付密码|银行卡密码|取款密码|助记词|私钥|提供*账号|提供*银行卡|提供*身份证|"
       "身份信息|个人信息|重新验证|验证身份|核实身份|身份认证|进行认证|实名认证|补填信息|"
       "认证|登记*银行卡|银行卡信息|"
       "填写信息|完善信息|配合操作|按照指引|按指引|配合*核查|配合*调查"},
  Rule{"card_data", "collects card numbers, expiry dates or security codes",
       "收集银行卡号、有效期或安全码", Group::Credential, 1.5, 2.0, 1.0, false,
       "card number|card no.|credit card number|debit card number|<cvv|<cvc|<cvv2|security code|"
       "expiry date|expiration date|exp date|<mm/yy|billing information|billing info|"
       "name on card|cardholder|sort code|routing number|"
       "卡号|银行卡号|信用卡号|有效期|安全码|cvv2|背面*三位|身份证号|开户行|持卡人"},
  Rule{"credential_mention", "mentions codes or passwords",
       "提及验证码或密码", Group::Credential, 0.4, 0.6, 0.6, false,
       "verification code|passcode|<otp>|one-time|<pin>|password|security code|"
       "验证码|动态码|校验码|密码|口令"},

  // --- pressure ---
  Rule{"account_threat", "claims an account is locked, frozen or suspended",
       "声称账户异常、冻结或停用", Group::Pressure, 1.4, 2.0, 1.0, false,
       "suspended|has been limited|been restricted|temporarily locked|account*locked|"
       "will be locked|will be frozen|been frozen|<frozen|<blocked|<deactivated|will be closed|"
       "permanently closed|permanently deleted|disconnected|unusual activity|suspicious activity|"
       "suspicious purchase|suspicious login|unauthorized|unauthorised|been compromised|"
       "been hacked|infected|<expire|storage is full|"
       "renewed for|auto-renew|will be charged|has been charged|did not authorize|didn't authorize|"
       "账户异常|账号异常|存在异常|冻结|封号|停用|失效|注销|异常登录|违规|征信|被盗|中毒|"
       "清零|过期|到期*作废|欠费|停机|限制使用|被限制|解封|被举报"},
  Rule{"urgency", "pushes you to act at once",
       "制造紧迫感，催促立即操作", Group::Pressure, 0.9, 1.4, 1.0, false,
       "<urgent|immediately|right away|right now|within*hours|within*minutes|"
       "final notice|final warning|last chance|<act now|"
       "expires today|today only|limited spots|limited time|limited offer|before it's too late|"
       "<asap>|<hurry|don't delay|as soon as you can|"
       "立即|马上|尽快|紧急|急需|有急事|急用|小时内|分钟内|今日|今天内|当天|即将|限时|最后一次|"
       "逾期|否则|赶紧|抓紧"},
  Rule{"threat", "threatens arrest, legal action or penalties",
       "以逮捕、起诉或处罚相威胁", Group::Pressure, 1.6, 2.2, 1.0, false,
       "<arrest|<warrant|lawsuit|legal action|legal proceedings|prosecut|<jail|<prison|deport|"
       "<penalty|penalties|<fine of|money laundering|criminal|<sued|<sue you|"
       "拘留|逮捕|通缉|起诉|传票|法律责任|强制执行|罚款|吊销|涉嫌|洗钱|犯罪|坐牢|判刑|立案|"
       "扣分|黑名单"},

  // --- pretexts ---
  Rule{"official_impersonation", "claims to be police, a court, tax or another authority",
       "自称公检法、税务、社保等机关", Group::Pretext, 1.3, 1.8, 1.0, false,
       "<police|<irs>|<hmrc|tax office|tax department|tax authority|<customs|immigration|<fbi>|"
       "social security|<court|government|<gov>|department of|<officer|<sheriff|<agent>|"
       "公安|警官|民警|警察|派出所|刑警|法院|检察院|公检法|税务|海关|社保|医保|交警|"
       "国家|政府|补贴|工作人员|官方"},
  Rule{"institution_impersonation", "presents itself as a bank, courier, platform or support desk",
       "自称银行、快递、平台或客服", Group::Pretext, 0.8, 1.3, 0.5, false,
       "your bank|bank's|fraud team|fraud department|security team|support team|security alert|"
       "customer service|customer support|support line|technical support|tech support|"
       "help desk|helpdesk|apple support|apple id|<amazon|<paypal|<netflix|<microsoft|<coinbase|"
       "<binance|<dhl>|<usps|<fedex|royal mail|<ups>|<post office|<courier|<parcel|<package|"
       "<shipment|<delivery|<your account|dear customer|dear user|dear member|"
       "客服|专员|银行|快递|物流|包裹|淘宝|京东|支付宝|抖音|快手|拼多多|美团|微信支付|"
       "航空公司|中国移动|联通|电信|顺丰|邮政|我行|平台"},
  Rule{"persona_impersonation", "poses as a relative, friend or boss on a new number",
       "冒充亲友或领导，自称换了号码", Group::Pretext, 1.5, 2.0, 1.0, false,
       "new number|new phone number|my new phone|changed my number|changed phones|lost my phone|"
       "dropped my phone|phone broke|phone is broken|borrowed phone|friend's phone|it's me>|"
       "i'm the ceo|this is your boss|i'm your boss|your manager|<grandma|<grandpa|hi mum|hi mom|"
       "hi dad|"
       "换号|新号|新换的号|新微信|我是你领导|我是你老板|我是你上司|我是~总|我是你~总|"
       "猜猜我是谁|同学的手机|朋友的手机|别人的手机|手机掉|手机坏了|手机丢了|借的手机|"
       "好友|老同学"},
  Rule{"emergency_story", "an emergency story: accident, arrest, stranded abroad",
       "编造意外、出事、被困等紧急情况", Group::Pretext, 1.0, 1.5, 1.0, false,
       "<accident|in hospital|in the hospital|emergency|in trouble|stuck abroad|stranded|"
       "police station|<surgery|<injured|"
       "i'm abroad|i am abroad|out of the country|overseas|"
       "出事|意外|抢救|住院|车祸|被抓|急救|手术费|医药费|被扣|在国外|在外地|被扣住"},
  Rule{"romance_opener", "a stranger's overly friendly or intimate opener",
       "陌生人过度亲热、套近乎", Group::Pretext, 0.9, 1.4, 1.0, false,
       "<dear>|<honey|sweetheart|my love|<darling|<babe>|wrong number|you seem nice|"
       "where are you from|make friends|be friends|got your number|"
       "<handsome|<beautiful|saw your profile|in common|<lonely|"
       "亲爱的|宝贝|美女|帅哥|加错人|交个朋友|聊得来|缘分|小哥哥|小姐姐"},

  // --- lures ---
  Rule{"order_brushing", "task or order-brushing scheme with commissions",
       "刷单、做任务返佣", Group::Lure, 2.2, 2.8, 1.0, false,
       "order brushing|boost ratings|rate hotels|rate products|like videos|liking videos|"
       "simple task|task is simple|<tasks>|premium task|unlock*task|earn commission|"
       "commission for each|<per order|"
       "刷单|刷信誉|刷好评|试单|做任务|点赞|关注公众号|一单一结|返佣|返利|返现|任务单|派单|"
       "好评返现|福利群|红包任务|任务群|"
       "接单"},
  Rule{"job_offer", "too-good-to-be-true job or side income",
       "高薪兼职、轻松赚钱", Group::Lure, 1.3, 2.0, 1.0, false,
       "part-time|part time|work from home|remote job|per day|<a day|<daily|earn $|earn up to|"
       "<earn*per|<commission|easy money|no experience|<recruiter|flexible hours|side income|"
       "兼职|日赚|日结|月入|佣金|在家*赚|在家*兼职|动动手指|轻松赚|躺赚|高薪|宝妈|学生党|赚钱"},
  Rule{"prize", "announces a prize, lottery win or free gift",
       "声称中奖、领奖或免费赠送", Group::Lure, 1.4, 2.0, 1.0, false,
       "congratulations|you've won|you have won|you won|<winner|<prize|lottery|been selected|"
       "been chosen|<claim|free gift|<reward|<bonus|sweepstake|lucky|"
       "恭喜|中奖|幸运|领取|奖品|免费领|免费送|现金红包|领红包|抽奖|积分兑换|兑换"},
  Rule{"refund", "offers a refund, compensation or subsidy",
       "以退款、理赔或补贴为由", Group::Lure, 1.1, 1.6, 1.0, false,
       "<refund|overcharged|overpaid|compensation|reimburs|by mistake|<rebate|"
       "退款|理赔|赔偿|退费|退还|双倍|转错|赔付|退税"},
  Rule{"investment", "investment talk: platforms, mentors, profits",
       "诱导投资理财", Group::Lure, 1.2, 2.0, 1.0, false,
       "<invest|trading platform|trading app|trading bot|high returns|daily returns|weekly returns|returns of|<roi>|<profit|double your|insider|"
       "inside tips|<analyst|<mentor|signals group|<withdraw|forex|<stock tips|"
       "投资|理财|收益|导师|老师带|带单|内幕|内部|牛股|回报|提现|充值越多|返得越多|杀猪盘|"
       "黄金|期货|外汇|炒币|直播间|藏品|博彩|下注|<flips|cashed out|<referral"},
  Rule{"guaranteed_gain", "promises guaranteed or risk-free gains",
       "承诺稳赚、保本或高收益", Group::Lure, 1.8, 2.4, 1.0, false,
       "guaranteed|risk-free|risk free|zero risk|no risk|never lose|never loses|100% safe|"
       "double your money|high return|huge profit|<% daily|% per day|"
       "稳赚|保本|稳赚不赔|包赚|零风险|无风险|翻倍|收益很稳定|稳定收益|高收益|高回报|只赚不赔|翻~倍|肯定赢|稳赢|<3x|<10x|<triple|tripled"},
  Rule{"too_good_deal", "unusually cheap goods or a deal away from the platform",
       "低价诱惑或绕开平台交易", Group::Lure, 1.1, 1.6, 1.0, false,
       "<cheap|below market|half price|no need to see|too good|exclusive opportunity|"
       "change your life|only for a few|"
       "低价|便宜|内部渠道|走平台|不走平台|私下交易|直接*转账|私下转账|绕过平台"},

  // --- channels ---
  Rule{"app_move", "moves the talk to another app, group or QR code",
       "引导添加微信、QQ或转到其他软件、群", Group::Channel, 1.1, 1.6, 1.0, false,
       "whatsapp|telegram|<signal app|<line id|<wechat|<kik>|add me on|join our*group|"
       "join my*group|message me on|text me on|contact us on|contact me on|download the app|"
       "install the app|download our app|scan the qr|qr code|"
       "加微信|加我微信|加qq|加v|加群|进群|拉群|qq群|下载app|下载*软件|下载*app|注册*app|"
       "扫码|二维码|私聊|详聊|飞机|电报|加好友|邀请码|拉你进|拉你入群"},
  Rule{"remote_access", "asks to install remote-control or screen-sharing software",
       "要求下载远程控制软件或开启屏幕共享", Group::Channel, 2.0, 2.6, 1.0, false,
       "anydesk|teamviewer|remote access|remote control|screen share|share your screen|"
       "screen sharing|quicksupport|rustdesk|ultraviewer|"
       "屏幕共享|共享屏幕|远程控制|远程协助|远程操作|会议软件|向日葵"},
  Rule{"click_request", "asks to click a link, log in, call back or press a key",
       "诱导点击链接、登录、回电或按键", Group::Channel, 0.7, 1.1, 0.4, false,
       "<click|tap the link|tap here|<log in|<login|<sign in|<visit|follow the link|press 1|"
       "press 9|<reply stop|call us|call back|call our|call this number|please call|"
       "点击|登录|登陆|访问|链接|按1|按9|按0|打开网址|拨打|致电|回电"},
  Rule{"link", "contains a link", "包含链接", Group::Channel, 0.5, 0.5, 0.2, false, ""},
  Rule{"short_link", "uses a shortened link that hides its destination", "使用隐藏真实地址的短链接",
       Group::Channel, 1.2, 1.2, 1.0, false, ""},
  Rule{"ip_link", "links to a bare IP address", "链接指向裸IP地址", Group::Channel, 1.8, 1.8, 1.0,
       false, ""},
  Rule{"lookalike_domain", "link imitates a known brand or authority",
       "链接仿冒知名品牌或官方网址", Group::Channel, 2.0, 2.0, 1.2, false, ""},
  Rule{"bait_domain", "link's domain uses bait words such as verify, secure or refund",
       "链接域名含有verify、secure、refund等诱导词", Group::Channel, 0.8, 0.8, 1.0, false, ""},
  Rule{"risky_tld", "link uses a domain ending often abused by scams",
       "链接使用常被滥用的域名后缀", Group::Channel, 0.9, 0.9, 1.0, false, ""},

  // --- secrecy ---
  Rule{"secrecy", "asks you to keep it secret",
       "要求保密、不告诉他人", Group::Secrecy, 1.4, 1.8, 1.0, false,
       "don't tell|do not tell|dont tell|keep this confidential|keep it confidential|confidential|"
       "between us|keep it secret|keep this secret|do not discuss|don't discuss|tell no one|"
       "don't let*know|not a word|"
       "不要告诉|别告诉|别跟~说|不要跟~说|不要和~说|别和~说|保密|不要声张|不要透露|别让~知道|"
       "别跟~讲|不要跟~讲|别和~讲|"
       "不要让~知道|此事"},

  // --- dampeners ---
  Rule{"code_notice", "reads like a routine notice warning not to share the code",
       "属于提醒勿泄露验证码的常规通知", Group::Benign, -1.6, -1.6, 1.0, false,
       "do not share|don't share|never share|not share this|will never ask|never ask you|"
       "never call you|if you didn't request|if you did not request|ignore this message|"
       "请勿泄露|切勿泄露|请勿告知|不要泄露|请勿转发|不会索要|不会向您索取|切勿告诉|勿告诉他人",
       "credential_request|fee_upfront|money_request|gift_card_crypto|app_move|remote_access"},
  Rule{"warning_context", "warns about scams rather than making a request",
       "属于防诈骗提醒", Group::Benign, -1.2, -1.2, 1.0, false,
       "beware of scam|watch out for scam|anti-fraud|anti-scam|scam warning|report fraud|scam calls|"
       "scam texts|scam messages|scammers|warning about|"
       "防诈|反诈|谨防|防骗|小心被骗|当心被骗|不要相信陌生|诈骗电话|诈骗短信|骗子",
       "credential_request|safe_account|remote_access|app_move|lookalike_domain|short_link|ip_link"},
  Rule{"receipt", "a plain confirmation that asks for nothing",
       "仅为不需任何操作的确认通知", Group::Benign, -0.8, -0.8, 1.0, false,
       "has shipped|was delivered|has been delivered|was successful|is confirmed|been received|"
       "has arrived|order confirmed|thanks for being a member|"
       "已发货|已签收|已送达|已代收|支付成功|购买成功|请注意查收|请查收|已到账",
       "credential_request|fee_upfront|money_request|gift_card_crypto|click_request|link|"
       "account_threat|app_move"},
};
// clang-format on

// Words just before a hit that turn a request into its opposite ("never share the code").
constexpr std::array<std::string_view, 12> Negations{"not ", "n't ", "never ", "no one ", "请勿", "切勿",
                                                     "不要", "不会", "绝不",   "从不",    "勿",   "别"};
constexpr std::size_t NegationWindow = 16;
// What may follow a negation word without negating the request: "别人" (other people) and
// reassurances that scams use ("别担心，把验证码发我", "don't worry").
constexpr std::array<std::string_view, 8> NotNegating{"人", "担心", "着急", "怕", "慌", "worry", "hesitate", "panic"};

constexpr std::size_t LongGap = 40;
constexpr std::size_t ShortGap = 9;

bool isWordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool isCjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

struct CompiledPattern {
  std::uint64_t head = 0;      // the first up to 8 bytes of parts[0], little-endian
  std::uint64_t headMask = 0;  // which bytes of `head` count
  std::vector<std::string> parts;
  std::vector<std::size_t> gaps;  // gaps[k]: most bytes between parts[k] and parts[k + 1]
  bool wordStart = false;
  bool wordEnd = false;
  std::uint16_t rule = 0;
};

std::vector<std::string_view> splitBar(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::span<const Rule> rules() { return RuleTable; }

Normalised normalise(std::string_view text) {
  Normalised n;
  n.text.reserve(text.size());
  bool pendingSpace = false;
  bool inWord = false;
  auto lastIsAscii = [&n] { return !n.text.empty() && static_cast<unsigned char>(n.text.back()) < 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, kept short
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        inWord = false;
        pendingSpace = !n.text.empty();
        ++i;
        continue;
      }
      if (pendingSpace && lastIsAscii()) n.text.push_back(' ');
      pendingSpace = false;
      char c = static_cast<char>(b);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const bool letter = c >= 'a' && c <= 'z';
      if (letter && !inWord) ++n.latinWords;
      inWord = letter;
      n.text.push_back(c);
      ++i;
      continue;
    }
    len = scamscope::platform::utf8::decode(text, i, cp);
    if (len == 0) {  // an invalid byte passes as it is
      pendingSpace = false;
      inWord = false;
      n.text.push_back(text[i]);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;  // full-width ASCII
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF || cp == 0x00AD) continue;
    const bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v' ||
                       cp == 0x00A0 || cp == 0x3000 || cp == 0x2028 || cp == 0x2029;
    if (space) {
      inWord = false;
      pendingSpace = !n.text.empty();
      continue;
    }
    if (pendingSpace && lastIsAscii() && cp < 0x80) n.text.push_back(' ');
    pendingSpace = false;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    const bool letter = cp >= 'a' && cp <= 'z';
    if (letter && !inWord) ++n.latinWords;
    inWord = letter;
    if (isCjk(cp)) ++n.cjkChars;
    scamscope::platform::utf8::append(n.text, cp);
  }
  return n;
}

struct Engine::Impl {
  std::span<const Rule> rules;
  std::vector<CompiledPattern> patterns;
  std::array<std::uint64_t, 1024> present{};  // which two-byte prefixes start some pattern
  std::vector<std::uint32_t> bucketStart;     // 65537 offsets into bucketItems
  std::vector<std::uint32_t> bucketItems;     // pattern indices by prefix
  std::vector<std::vector<std::uint16_t>> unless;
  std::vector<int> linkRule;  // rule index of each LinkSignal, or -1

  // Whether a negation stands shortly before `at`, in the same clause.
  [[nodiscard]] static bool negated(std::string_view t, std::size_t at) {
    const std::size_t from = at > NegationWindow ? at - NegationWindow : 0;
    std::string_view before = t.substr(from, at - from);
    const auto stop = before.find_last_of(",.;:!?");
    if (stop != std::string_view::npos) before.remove_prefix(stop + 1);
    for (std::string_view clause : {"。", "、", "…"}) {
      const auto cut = before.rfind(clause);
      if (cut != std::string_view::npos) before.remove_prefix(cut + clause.size());
    }
    for (std::string_view w : Negations) {
      for (auto k = before.find(w); k != std::string_view::npos; k = before.find(w, k + 1)) {
        const auto after = static_cast<std::size_t>(before.data() - t.data()) + k + w.size();
        const std::string_view rest = t.substr(after);  // what follows the negation word
        if (std::any_of(NotNegating.begin(), NotNegating.end(),
                        [rest](std::string_view n) { return rest.starts_with(n); }))
          continue;
        return true;
      }
    }
    return false;
  }

  // Where the match of `p` starting at `at` ends, or npos.
  [[nodiscard]] std::size_t matchAt(const CompiledPattern& p, std::string_view t, std::size_t at) const {
    const std::string& first = p.parts.front();
    if (t.compare(at, first.size(), first) != 0) return std::string_view::npos;
    if (p.wordStart && at > 0 && isWordByte(static_cast<unsigned char>(t[at - 1]))) return std::string_view::npos;
    std::size_t pos = at + first.size();
    for (std::size_t k = 1; k < p.parts.size(); ++k) {
      const std::string& part = p.parts[k];
      const std::string_view window = t.substr(pos, p.gaps[k - 1] + part.size());
      const auto found = window.find(part);
      if (found == std::string_view::npos) return std::string_view::npos;
      pos += found + part.size();
    }
    if (p.wordEnd && pos < t.size() && isWordByte(static_cast<unsigned char>(t[pos]))) return std::string_view::npos;
    return pos;
  }
};

Engine::Engine(std::span<const Rule> ruleSet) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.rules = ruleSet;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> keyed;
  for (std::size_t r = 0; r < ruleSet.size(); ++r) {
    for (std::string_view raw : splitBar(ruleSet[r].patterns)) {
      CompiledPattern p;
      p.rule = static_cast<std::uint16_t>(r);
      if (!raw.empty() && raw.front() == '<') p.wordStart = true, raw.remove_prefix(1);
      if (!raw.empty() && raw.back() == '>') p.wordEnd = true, raw.remove_suffix(1);
      std::string part;
      for (char c : raw) {
        if (c == '*' || c == '~') {
          p.parts.push_back(lowerAscii(part));
          p.gaps.push_back(c == '*' ? LongGap : ShortGap);
          part.clear();
        } else {
          part.push_back(c);
        }
      }
      p.parts.push_back(lowerAscii(part));
      for (const auto& s : p.parts) {
        // Parts may end in a space ("pay a "), never begin with one: normalised text never
        // starts with a space, so such a pattern could not match at the start.
        if (s.empty() || s.front() == ' ')
          throw std::invalid_argument("bad pattern in rule " + std::string(ruleSet[r].id) + ": " + std::string(raw));
      }
      if (p.parts.front().size() < 2)
        throw std::invalid_argument("pattern too short to index in rule " + std::string(ruleSet[r].id));
      const std::string& first = p.parts.front();
      const std::size_t headLen = std::min<std::size_t>(8, first.size());
      for (std::size_t k = 0; k < headLen; ++k) {
        p.head |= std::uint64_t{static_cast<unsigned char>(first[k])} << (8 * k);
        p.headMask |= std::uint64_t{0xFF} << (8 * k);
      }
      const auto key = static_cast<std::uint16_t>((static_cast<unsigned char>(p.parts.front()[0]) << 8) |
                                                  static_cast<unsigned char>(p.parts.front()[1]));
      keyed.emplace_back(key, static_cast<std::uint32_t>(im.patterns.size()));
      im.patterns.push_back(std::move(p));
    }
  }
  std::sort(keyed.begin(), keyed.end());
  im.bucketStart.assign(65537, 0);
  im.bucketItems.reserve(keyed.size());
  for (const auto& [key, idx] : keyed) {
    im.present[key >> 6] |= std::uint64_t{1} << (key & 63);
    ++im.bucketStart[key + 1u];
    im.bucketItems.push_back(idx);
  }
  for (std::size_t k = 1; k < im.bucketStart.size(); ++k) im.bucketStart[k] += im.bucketStart[k - 1];

  auto indexOf = [&ruleSet](std::string_view id) -> int {
    for (std::size_t r = 0; r < ruleSet.size(); ++r)
      if (ruleSet[r].id == id) return static_cast<int>(r);
    return -1;
  };
  im.unless.resize(ruleSet.size());
  for (std::size_t r = 0; r < ruleSet.size(); ++r) {
    for (std::string_view id : splitBar(ruleSet[r].unless)) {
      const int idx = indexOf(id);
      if (idx < 0) throw std::invalid_argument("unknown rule id in unless: " + std::string(id));
      im.unless[r].push_back(static_cast<std::uint16_t>(idx));
    }
  }
  for (std::string_view id : LinkSignalIds) im.linkRule.push_back(indexOf(id));
}

Engine::~Engine() = default;

Assessment Engine::assess(std::string_view text, TextKind kind) const {
  const auto& im = *impl_;
  const Normalised norm = normalise(text);
  const std::string_view t = norm.text;

  std::vector<std::uint8_t> patternHit(im.patterns.size(), 0);
  std::vector<std::uint16_t> ruleHits(im.rules.size(), 0);
  // The text padded with zero bytes, so that 8 bytes can be read at every position.
  std::string padded(t);
  padded.append(8, '\0');
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, padded.data() + i, 8);
    const auto key =
        static_cast<std::uint16_t>((static_cast<unsigned char>(t[i]) << 8) | static_cast<unsigned char>(t[i + 1]));
    if ((im.present[key >> 6] & (std::uint64_t{1} << (key & 63))) == 0) continue;
    for (std::uint32_t b = im.bucketStart[key]; b < im.bucketStart[key + 1u]; ++b) {
      const std::uint32_t idx = im.bucketItems[b];
      if (patternHit[idx] != 0) continue;
      const CompiledPattern& p = im.patterns[idx];
      if ((word & p.headMask) != p.head) continue;
      if (im.matchAt(p, t, i) == std::string_view::npos) continue;
      if (im.rules[p.rule].negatable && im.negated(t, i)) continue;
      patternHit[idx] = 1;
      ++ruleHits[p.rule];
    }
  }
  const LinkFindings links = scanLinks(t);
  for (std::size_t k = 0; k < LinkSignalIds.size(); ++k)
    if (links.found[k] && im.linkRule[k] >= 0) ++ruleHits[static_cast<std::size_t>(im.linkRule[k])];

  Assessment out;
  out.chinese = norm.cjkChars > 0 && norm.cjkChars >= norm.latinWords;
  double z = ScoreBias;
  std::uint32_t groups = 0;
  for (std::size_t r = 0; r < im.rules.size(); ++r) {
    if (ruleHits[r] == 0) continue;
    const Rule& rule = im.rules[r];
    const double f = kind == TextKind::WebPage ? rule.webFactor : 1.0;
    const double extra = 0.25 * rule.weight * static_cast<double>(ruleHits[r] - 1);
    if (rule.group == Group::Benign) {
      const bool cancelled = std::any_of(im.unless[r].begin(), im.unless[r].end(),
                                         [&ruleHits](std::uint16_t u) { return ruleHits[u] != 0; });
      if (cancelled) continue;
      z += f * std::max(rule.cap, rule.weight + extra);
      out.benign.push_back(rule.id);
      continue;
    }
    z += f * std::min(rule.cap, rule.weight + extra);
    groups |= 1u << static_cast<unsigned>(rule.group);
    out.signals.push_back(rule.id);
  }
  const int groupCount = std::popcount(groups);
  if (groupCount > 1) z += std::min(GroupBonusCap, GroupBonus * (groupCount - 1));
  const double score = 100.0 / (1.0 + std::exp(-z));
  out.score = std::clamp(static_cast<int>(std::lround(score)), 0, 100);

  auto label = [&out](const Rule& r) { return out.chinese ? r.labelZh : r.labelEn; };
  auto find = [&im](std::string_view id) -> const Rule& {
    for (const auto& r : im.rules)
      if (r.id == id) return r;
    return im.rules.front();
  };
  if (out.chinese) {
    out.reason = out.signals.empty() ? "未发现常见诈骗特征" : "风险点：";
    for (std::size_t k = 0; k < out.signals.size(); ++k) {
      if (k > 0) out.reason += "；";
      out.reason += label(find(out.signals[k]));
    }
    for (std::size_t k = 0; k < out.benign.size(); ++k) {
      out.reason += k == 0 ? "（缓和因素：" : "；";
      out.reason += label(find(out.benign[k]));
      if (k + 1 == out.benign.size()) out.reason += "）";
    }
    out.reason += "。";
  } else {
    out.reason = out.signals.empty() ? "No common scam signals found" : "Risk signals: ";
    for (std::size_t k = 0; k < out.signals.size(); ++k) {
      if (k > 0) out.reason += "; ";
      out.reason += label(find(out.signals[k]));
    }
    for (std::size_t k = 0; k < out.benign.size(); ++k) {
      out.reason += k == 0 ? " (mitigating: " : "; ";
      out.reason += label(find(out.benign[k]));
      if (k + 1 == out.benign.size()) out.reason += ")";
    }
    out.reason += ".";
  }
  return out;
}

const Engine& defaultEngine() {
  static const Engine engine;
  return engine;
}

}  // namespace scamscope::assessor
