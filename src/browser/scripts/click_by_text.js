(function(){var t=String(__TEXT__).trim();if(!t)return false;
var els=document.querySelectorAll('a,button,[role="button"],[role="link"],summary,li,span,div');var pick=null;
for(var i=0;i<els.length;i++){var x=(els[i].textContent||'').replace(/\s+/g,' ').trim();
if(x===t){pick=els[i];break;}
if(!pick&&x.indexOf(t)>=0&&x.length<=t.length+12)pick=els[i];}
if(!pick)return false;pick.scrollIntoView({block:'center'});pick.click();return true;})()
